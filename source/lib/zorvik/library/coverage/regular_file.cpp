#include "zorvik/library/coverage/regular_file.hpp"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
        if(_ec)
        {
            errno = _ec.value();
            return std::nullopt;
        }
        _name = _link.is_absolute() ? _link.string()
                                    : (fs::path{ _name }.parent_path() / _link).string();
    }
    errno = ELOOP;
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

// A new file in the same directory as its target, so that the rename stays within one file
// system; removed again unless it was renamed. Created like any new file (its mode follows the
// umask); O_EXCL keeps other writers out.
class temporary_file
{
public:
    static std::unique_ptr<temporary_file> create_beside(const std::string& _target)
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
            if(_fd >= 0) return std::unique_ptr<temporary_file>{ new temporary_file{ _temp, _fd } };
            if(errno != EEXIST) return nullptr;
        }
        return nullptr;
    }

    ~temporary_file()
    {
        if(m_fd >= 0) ::close(m_fd);
        if(!m_renamed) ::unlink(m_path.c_str());
    }
    temporary_file(const temporary_file&)            = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    int fd() const { return m_fd; }

    // A failed close can be the first report of a failed write.
    bool close()
    {
        int _result = ::close(std::exchange(m_fd, -1));
        return _result == 0;
    }

    bool rename_to(const std::string& _target)
    {
        m_renamed = ::rename(m_path.c_str(), _target.c_str()) == 0;
        return m_renamed;
    }

private:
    temporary_file(std::string _path, int _fd)
    : m_path{ std::move(_path) }
    , m_fd{ _fd }
    {}

    std::string m_path    = {};
    int         m_fd      = -1;
    bool        m_renamed = false;
};

// Buffered output to a file descriptor that remembers the first write error. Each block written
// is handed to the disk at once, so the flush before the rename has little left to wait for.
class file_output : public std::streambuf
{
public:
    explicit file_output(int _fd)
    : m_fd{ _fd }
    {
        setp(m_block.data(), m_block.data() + m_block.size());
    }

    int error() const { return m_error; }

protected:
    int_type overflow(int_type _c) override
    {
        if(!drain()) return traits_type::eof();
        if(!traits_type::eq_int_type(_c, traits_type::eof()))
        {
            *pptr() = traits_type::to_char_type(_c);
            pbump(1);
        }
        return traits_type::not_eof(_c);
    }

    int sync() override { return drain() ? 0 : -1; }

private:
    static constexpr size_t block_size = 1 << 20;

    bool drain()
    {
        if(m_error != 0) return false;
        auto _pending = std::string_view{ pbase(), static_cast<size_t>(pptr() - pbase()) };
        if(!write_all(m_fd, _pending))
        {
            m_error = errno;
            return false;
        }
        ::sync_file_range(m_fd, static_cast<off64_t>(m_written),
                          static_cast<off64_t>(_pending.size()), SYNC_FILE_RANGE_WRITE);
        m_written += _pending.size();
        setp(m_block.data(), m_block.data() + m_block.size());
        return true;
    }

    int               m_fd      = -1;
    int               m_error   = 0;
    size_t            m_written = 0;
    std::vector<char> m_block   = std::vector<char>(block_size);
};

// Fills the file, flushes it to disk and closes it; false with the reason in errno otherwise.
bool fill(temporary_file& _file, const std::function<void(std::ostream&)>& _fill,
          std::optional<mode_t> _mode)
{
    if(_mode && ::fchmod(_file.fd(), *_mode) != 0) return false;
    file_output  _out{ _file.fd() };
    std::ostream _os{ &_out };
    _fill(_os);
    if(!_os.flush())
    {
        errno = _out.error() != 0 ? _out.error() : EIO;
        return false;
    }
    return ::fsync(_file.fd()) == 0 && _file.close();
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

replace_failure replace_regular_file(const std::string&                        _name,
                                     const std::function<void(std::ostream&)>& _fill)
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

    auto _temp = temporary_file::create_beside(*_target);
    if(!_temp) return { replace_failure::opening, errno };
    if(!fill(*_temp, _fill, _mode) || !_temp->rename_to(*_target))
        return { replace_failure::writing, errno };
    return {};
}
}  // namespace zorvik::coverage
