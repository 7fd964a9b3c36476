#include "zorvik/library/coverage/new_file.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
namespace fs = std::filesystem;

// Leaves room within a 255-byte name for the dots, the random part and ".tmp".
constexpr size_t kept_name_bytes = 200;
// Names already taken are skipped; so many taken in a row means something else is wrong.
constexpr int naming_attempts = 100;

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

// A name that no other process can be using: neither the process number (the same in every
// new PID namespace) nor a count of this process's own saves tells processes apart.
std::string temporary_name(const target_parts& _parts)
{
    uint64_t _random = 0;
    if(::getrandom(&_random, sizeof(_random), 0) != static_cast<ssize_t>(sizeof(_random)))
    {
        static std::atomic<uint64_t> _fallback{ 0 };
        _random = std::random_device{}() ^ (_fallback++ << 32);
    }
    return (fs::path{ _parts.folder } / fmt::format("{}{:016x}.tmp", _parts.prefix, _random))
        .string();
}

// The file system refuses files without a name (or the kernel does not know them).
bool unnamed_files_refused(int _error)
{
    return _error == EOPNOTSUPP || _error == EISDIR || _error == EINVAL;
}
}  // namespace

std::unique_ptr<new_file> new_file::create_beside(const std::string& _target, bool _unnamed_only)
{
    const auto _parts = parts_of(_target);
    int _fd = ::open(_parts.folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if(_fd >= 0) return std::unique_ptr<new_file>{ new new_file{ _fd, {}, false } };
    if(!unnamed_files_refused(errno) || _unnamed_only) return nullptr;
    for(int _attempt = 0; _attempt < naming_attempts; ++_attempt)
    {
        auto _name = temporary_name(_parts);
        _fd        = ::open(_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if(_fd >= 0)
            return std::unique_ptr<new_file>{ new new_file{ _fd, std::move(_name), true } };
        if(errno != EEXIST) return nullptr;
    }
    return nullptr;
}

new_file::new_file(int _fd, std::string _name, bool _named)
: m_file{ _fd }
, m_temporary_name{ std::move(_name) }
, m_named{ _named }
{}

new_file::~new_file()
{
    if(m_named && !m_renamed) ::unlink(m_temporary_name.c_str());
}

bool new_file::link_as(const std::string& _name)
{
    // Linking through /proc needs no privilege; linking the descriptor itself needs
    // CAP_DAC_READ_SEARCH, but works without /proc.
    const auto  _self = "/proc/self/fd/" + std::to_string(m_file.fd());
    const auto* _path = _name.c_str();
    return ::linkat(AT_FDCWD, _self.c_str(), AT_FDCWD, _path, AT_SYMLINK_FOLLOW) == 0 ||
           (errno == ENOENT && ::linkat(m_file.fd(), "", AT_FDCWD, _path, AT_EMPTY_PATH) == 0);
}

// An unnamed file is named only now, under a name no one else uses; a kill before the rename
// leaves that name behind.
bool new_file::link_temporary_name(const std::string& _target)
{
    const auto _parts = parts_of(_target);
    for(int _attempt = 0; _attempt < naming_attempts; ++_attempt)
    {
        auto _name = temporary_name(_parts);
        if(link_as(_name))
        {
            m_temporary_name = std::move(_name);
            m_named          = true;
            return true;
        }
        if(errno != EEXIST) return false;
    }
    return false;
}

bool new_file::create_as(const std::string& _target)
{
    if(m_named)
    {
        errno = EOPNOTSUPP;
        return false;
    }
    if(!link_as(_target)) return false;
    m_renamed = true;
    return m_file.close();
}

bool new_file::replace(const std::string& _target)
{
    if(!m_named && !link_temporary_name(_target)) return false;
    if(!m_file.close()) return false;
    m_renamed = ::rename(m_temporary_name.c_str(), _target.c_str()) == 0;
    return m_renamed;
}
}  // namespace zorvik::coverage
