#include "zorvik/library/coverage/regular_file.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int max_link_hops = 40;

// The file that `_name` ends up naming once every symbolic link is followed; a link that names
// nothing yet gives the name of the file it would create.
std::optional<std::string> final_target(std::string _name)
{
    for(int _hop = 0; _hop < max_link_hops; ++_hop)
    {
        struct stat _st{};
        if(::lstat(_name.c_str(), &_st) != 0 || !S_ISLNK(_st.st_mode)) return _name;
        std::error_code _ec{};
        auto            _link = fs::read_symlink(_name, _ec);
        if(_ec) return std::nullopt;
        _name = _link.is_absolute() ? _link.string()
                                    : (fs::path{ _name }.parent_path() / _link).string();
    }
    errno = ELOOP;
    return std::nullopt;
}

struct temporary_file
{
    std::string path = {};
    int         fd   = -1;
};

// A new file in the same directory as `_target`, so that the rename stays within one file system.
// Created like any new file (its mode follows the umask); O_EXCL keeps other writers out.
std::optional<temporary_file> create_beside(const std::string& _target)
{
    static std::atomic<unsigned> _sequence{ 0 };
    const auto _path   = fs::path{ _target };
    const auto _folder = _path.parent_path();
    for(int _attempt = 0; _attempt < 100; ++_attempt)
    {
        auto _name = "." + _path.filename().string() + "." + std::to_string(::getpid()) + "." +
                     std::to_string(_sequence++) + ".tmp";
        auto _temp = (_folder / _name).string();
        int  _fd   = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if(_fd >= 0) return temporary_file{ std::move(_temp), _fd };
        if(errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool write_all(int _fd, std::string_view _text)
{
    while(!_text.empty())
    {
        auto _n = ::write(_fd, _text.data(), _text.size());
        if(_n < 0 && errno == EINTR) continue;
        if(_n <= 0) return false;
        _text.remove_prefix(static_cast<size_t>(_n));
    }
    return true;
}

// Fills the temporary file and closes it; the descriptor is closed whatever happens.
bool fill_and_close(int _fd, std::initializer_list<std::string_view> _parts,
                    std::optional<mode_t> _mode)
{
    bool _ok = !_mode || ::fchmod(_fd, *_mode) == 0;
    for(auto _part : _parts)
        _ok = _ok && write_all(_fd, _part);
    _ok       = _ok && ::fsync(_fd) == 0;
    int _keep = errno;
    // a failed close can be the first report of a failed write
    if(::close(_fd) != 0 && _ok) return false;
    errno = _keep;
    return _ok;
}
}  // namespace

std::unique_ptr<regular_file_input> regular_file_input::open(const std::string& _name)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int _fd = ::open(_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if(_fd < 0) return nullptr;
    struct stat _st{};
    if(::fstat(_fd, &_st) != 0 || !S_ISREG(_st.st_mode))
    {
        ::close(_fd);
        return nullptr;
    }
    return std::unique_ptr<regular_file_input>{ new regular_file_input{ _fd } };
}

regular_file_input::regular_file_input(int _fd)
: m_fd{ _fd }
{}

regular_file_input::~regular_file_input() { ::close(m_fd); }

std::streamsize regular_file_input::xsgetn(char* _dest, std::streamsize _count)
{
    std::streamsize _done = 0;
    while(_done < _count)
    {
        auto _n = ::read(m_fd, _dest + _done, static_cast<size_t>(_count - _done));
        if(_n < 0 && errno == EINTR) continue;
        // a read error ends the text where it stands, like the end of the file
        if(_n <= 0) break;
        _done += _n;
    }
    return _done;
}

replace_failure replace_regular_file(const std::string&                      _name,
                                     std::initializer_list<std::string_view> _parts)
{
    auto _target = final_target(_name);
    if(!_target) return { replace_failure::opening, errno };

    std::optional<mode_t> _mode{};
    struct stat           _st{};
    if(::stat(_target->c_str(), &_st) == 0)
    {
        if(!S_ISREG(_st.st_mode)) return { replace_failure::opening, EINVAL };
        _mode = _st.st_mode & 07777;
    }

    auto _temp = create_beside(*_target);
    if(!_temp) return { replace_failure::opening, errno };
    if(!fill_and_close(_temp->fd, _parts, _mode) ||
       ::rename(_temp->path.c_str(), _target->c_str()) != 0)
    {
        int _error = errno;
        ::unlink(_temp->path.c_str());
        return { replace_failure::writing, _error };
    }
    return {};
}
}  // namespace zorvik::coverage
