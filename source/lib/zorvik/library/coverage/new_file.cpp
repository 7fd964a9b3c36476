#include "zorvik/library/coverage/new_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
namespace fs = std::filesystem;

// Leaves room within a 255-byte name for the dot, the process and sequence numbers and ".tmp".
constexpr size_t kept_name_bytes = 200;
constexpr auto   temporary_tail  = std::string_view{ ".tmp" };

struct target_parts
{
    std::string folder = {};  // "." for the working folder
    std::string prefix = {};  // what every temporary of this target starts with
};

target_parts parts_of(const std::string& _target)
{
    const auto _path   = fs::path{ _target };
    auto       _folder = _path.parent_path().string();
    auto       _name   = _path.filename().string().substr(0, kept_name_bytes);
    return { _folder.empty() ? std::string{ "." } : _folder, "." + _name + "." };
}

// The process that made a temporary, from the "PID.SEQ" between its prefix and ".tmp".
pid_t maker_of(std::string_view _name, std::string_view _prefix)
{
    if(!_name.starts_with(_prefix) || !_name.ends_with(temporary_tail)) return 0;
    _name.remove_prefix(_prefix.size());
    _name.remove_suffix(temporary_tail.size());
    const char* _end   = _name.data() + _name.size();
    pid_t       _pid   = 0;
    auto        _split = std::from_chars(_name.data(), _end, _pid);
    if(_split.ec != std::errc{} || _split.ptr == _end || *_split.ptr != '.') return 0;
    auto _sequence = std::string_view{ _split.ptr + 1, _end };
    if(_sequence.empty() || _sequence.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return _pid;
}

// A process killed during a save leaves its temporary behind; no one else would remove it.
void remove_stale_temporaries(const target_parts& _parts)
{
    DIR* _dir = ::opendir(_parts.folder.c_str());
    if(_dir == nullptr) return;
    const pid_t _self = ::getpid();
    while(const auto* _entry = ::readdir(_dir))
    {
        const pid_t _pid = maker_of(_entry->d_name, _parts.prefix);
        if(_pid <= 0 || _pid == _self) continue;
        if(::kill(_pid, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(_dir), _entry->d_name, 0);
    }
    ::closedir(_dir);
}

std::string temporary_name(const target_parts& _parts)
{
    static std::atomic<unsigned> _sequence{ 0 };
    return (fs::path{ _parts.folder } /
            (_parts.prefix + std::to_string(::getpid()) + "." + std::to_string(_sequence++) +
             std::string{ temporary_tail }))
        .string();
}

// The file system refuses files without a name (or the kernel does not know them).
bool unnamed_files_refused(int _error)
{
    return _error == EOPNOTSUPP || _error == EISDIR || _error == EINVAL;
}
}  // namespace

std::unique_ptr<new_file> new_file::create_beside(const std::string& _target)
{
    const auto _parts = parts_of(_target);
    remove_stale_temporaries(_parts);
    int _fd = ::open(_parts.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if(_fd >= 0)
        return std::unique_ptr<new_file>{ new new_file{ _fd, temporary_name(_parts), false } };
    if(!unnamed_files_refused(errno)) return nullptr;
    for(int _attempt = 0; _attempt < 100; ++_attempt)
    {
        auto _name = temporary_name(_parts);
        _fd        = ::open(_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if(_fd >= 0)
            return std::unique_ptr<new_file>{ new new_file{ _fd, std::move(_name), true } };
        if(errno != EEXIST) return nullptr;
    }
    return nullptr;
}

new_file::new_file(int _fd, std::string _temporary_name, bool _named)
: m_file{ _fd }
, m_temporary_name{ std::move(_temporary_name) }
, m_named{ _named }
{}

new_file::~new_file()
{
    if(m_named && !m_renamed) ::unlink(m_temporary_name.c_str());
}

bool new_file::link_temporary_name()
{
    // Linking through /proc needs no privilege; linking the descriptor itself needs
    // CAP_DAC_READ_SEARCH, but works without /proc.
    const auto _self = "/proc/self/fd/" + std::to_string(m_file.fd());
    const auto* _name = m_temporary_name.c_str();
    m_named = ::linkat(AT_FDCWD, _self.c_str(), AT_FDCWD, _name, AT_SYMLINK_FOLLOW) == 0 ||
              (errno == ENOENT && ::linkat(m_file.fd(), "", AT_FDCWD, _name, AT_EMPTY_PATH) == 0);
    return m_named;
}

bool new_file::replace(const std::string& _target)
{
    if(!m_named && !link_temporary_name()) return false;
    if(!m_file.close()) return false;
    m_renamed = ::rename(m_temporary_name.c_str(), _target.c_str()) == 0;
    return m_renamed;
}
}  // namespace zorvik::coverage
