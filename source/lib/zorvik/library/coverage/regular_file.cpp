#include "zorvik/library/coverage/regular_file.hpp"

#include "zorvik/library/coverage/file_output.hpp"
#include "zorvik/library/coverage/new_file.hpp"
#include "zorvik/library/coverage/open_file.hpp"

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

struct existing_file
{
    explicit existing_file(int _fd)
    : file{ _fd }
    {}

    open_file   file;
    struct stat status = {};
};

// The target opened for writing without truncating it: the caller's right to write it is checked
// before anything is written. Null when it does not exist yet; errno tells the rest apart.
std::unique_ptr<existing_file> open_existing(const std::string& _target)
{
    struct stat _st{};
    // Opening a device or a FIFO can have effects of its own; only a regular file is opened.
    if(::stat(_target.c_str(), &_st) != 0) return nullptr;
    if(!S_ISREG(_st.st_mode))
    {
        errno = EINVAL;
        return nullptr;
    }
    int _fd = ::open(_target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if(_fd < 0) return nullptr;
    auto _existing = std::make_unique<existing_file>(_fd);
    if(::fstat(_fd, &_existing->status) != 0) return nullptr;
    if(!S_ISREG(_existing->status.st_mode))
    {
        errno = EINVAL;
        return nullptr;
    }
    return _existing;
}

bool is_mount_point(int _fd)
{
    struct statx _stx{};
    if(::statx(_fd, "", AT_EMPTY_PATH, 0, &_stx) != 0) return false;
    return (_stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (_stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// A rename would split a hard link, and cannot replace a mount point.
bool renaming_keeps_the_file(const existing_file& _existing)
{
    return _existing.status.st_nlink == 1 && !is_mount_point(_existing.file.fd());
}

// Owner before mode: a change of owner clears the set-user and set-group bits.
bool carry_over(int _fd, const struct stat& _old)
{
    struct stat _new{};
    if(::fstat(_fd, &_new) != 0) return false;
    if((_new.st_uid != _old.st_uid || _new.st_gid != _old.st_gid) &&
       ::fchown(_fd, _old.st_uid, _old.st_gid) != 0)
        return false;
    return ::fchmod(_fd, _old.st_mode & 07777) == 0;
}

replace_failure written_in_place(existing_file& _existing,
                                 const std::function<void(std::ostream&)>& _fill)
{
    const int _fd = _existing.file.fd();
    if(::ftruncate(_fd, 0) != 0 || !write_and_flush(_fd, _fill) || !_existing.file.close())
        return { replace_failure::writing, errno };
    return {};
}
}  // namespace

std::unique_ptr<regular_file_input> regular_file_input::open(const std::string& _name)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer.
    int _fd = ::open(_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if(_fd < 0) return nullptr;
    auto _input = std::unique_ptr<regular_file_input>{ new regular_file_input{ _fd } };
    struct stat _st{};
    if(::fstat(_fd, &_st) != 0 || !S_ISREG(_st.st_mode)) return nullptr;
    return _input;
}

regular_file_input::regular_file_input(int _fd)
: m_file{ _fd }
{}

std::streamsize regular_file_input::xsgetn(char* _dest, std::streamsize _count)
{
    std::streamsize _done = 0;
    while(_done < _count)
    {
        auto _n = ::read(m_file.fd(), _dest + _done, static_cast<size_t>(_count - _done));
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

    auto _existing = open_existing(*_target);
    if(!_existing && errno != ENOENT) return { replace_failure::opening, errno };
    if(_existing && !renaming_keeps_the_file(*_existing))
        return written_in_place(*_existing, _fill);

    auto _new = new_file::create_beside(*_target);
    if(!_new && !_existing) return { replace_failure::opening, errno };
    // A folder that takes no new file, or an owner that cannot be given away, still lets the
    // file be written where it is.
    if(!_new || (_existing && !carry_over(_new->fd(), _existing->status)))
        return written_in_place(*_existing, _fill);

    if(!write_and_flush(_new->fd(), _fill)) return { replace_failure::writing, errno };
    if(_new->replace(*_target)) return {};
    // A mount point on a kernel that does not say so: the rename alone was refused.
    if(errno == EBUSY && _existing)
    {
        _new.reset();
        return written_in_place(*_existing, _fill);
    }
    return { replace_failure::writing, errno };
}
}  // namespace zorvik::coverage
