#include "zorvik/library/coverage/new_file.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
// Leaves room within a 255-byte name for the dots, the random part and ".tmp".
constexpr size_t kept_name_bytes = 200;
// Names already taken are skipped; so many taken in a row means something else is wrong.
constexpr int naming_attempts = 100;

// What every temporary of this target starts with.
std::string prefix_of(const std::string& _target)
{
    return "." + _target.substr(0, kept_name_bytes) + ".";
}

// A name that no other process can be using: neither the process number (the same in every
// new PID namespace) nor a count of this process's own saves tells processes apart.
std::string temporary_name(const std::string& _prefix)
{
    uint64_t _random = 0;
    if(::getrandom(&_random, sizeof(_random), 0) != static_cast<ssize_t>(sizeof(_random)))
    {
        static std::atomic<uint64_t> _fallback{ 0 };
        _random = std::random_device{}() ^ (_fallback++ << 32);
    }
    return fmt::format("{}{:016x}.tmp", _prefix, _random);
}

// The file system refuses files without a name (or the kernel does not know them).
bool unnamed_files_refused(int _error)
{
    return _error == EOPNOTSUPP || _error == EISDIR || _error == EINVAL;
}
}  // namespace

std::unique_ptr<new_file> new_file::create_beside(int _folder, const std::string& _target,
                                                  mode_t _mode, bool _unnamed_only)
{
    int _fd = ::openat(_folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, _mode);
    if(_fd >= 0) return std::unique_ptr<new_file>{ new new_file{ _folder, _fd, {}, false } };
    if(!unnamed_files_refused(errno) || _unnamed_only) return nullptr;
    const auto _prefix = prefix_of(_target);
    for(int _attempt = 0; _attempt < naming_attempts; ++_attempt)
    {
        auto _name = temporary_name(_prefix);
        _fd = ::openat(_folder, _name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, _mode);
        if(_fd >= 0)
            return std::unique_ptr<new_file>{ new new_file{ _folder, _fd, std::move(_name), true } };
        if(errno != EEXIST) return nullptr;
    }
    return nullptr;
}

new_file::new_file(int _folder, int _fd, std::string _name, bool _named)
: m_folder{ _folder }
, m_file{ _fd }
, m_temporary_name{ std::move(_name) }
, m_named{ _named }
{}

new_file::~new_file()
{
    if(m_named && !m_renamed) ::unlinkat(m_folder, m_temporary_name.c_str(), 0);
}

bool new_file::link_as(const std::string& _name)
{
    // Linking through /proc needs no privilege; linking the descriptor itself needs
    // CAP_DAC_READ_SEARCH, but works without /proc.
    const auto  _self = "/proc/self/fd/" + std::to_string(m_file.fd());
    const auto* _path = _name.c_str();
    return ::linkat(AT_FDCWD, _self.c_str(), m_folder, _path, AT_SYMLINK_FOLLOW) == 0 ||
           (errno == ENOENT && ::linkat(m_file.fd(), "", m_folder, _path, AT_EMPTY_PATH) == 0);
}

// An unnamed file is named only now, under a name no one else uses; a kill before the rename
// leaves that name behind.
bool new_file::link_temporary_name(const std::string& _target)
{
    const auto _prefix = prefix_of(_target);
    for(int _attempt = 0; _attempt < naming_attempts; ++_attempt)
    {
        auto _name = temporary_name(_prefix);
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
    m_renamed = ::renameat(m_folder, m_temporary_name.c_str(), m_folder, _target.c_str()) == 0;
    return m_renamed;
}
}  // namespace zorvik::coverage
