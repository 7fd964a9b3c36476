#include "zorvik/library/coverage/regular_file.hpp"

#include "zorvik/library/coverage/extended_attributes.hpp"
#include "zorvik/library/coverage/file_output.hpp"
#include "zorvik/library/coverage/new_file.hpp"
#include "zorvik/library/coverage/open_file.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvik::coverage
{
namespace
{
namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup.
constexpr int max_link_hops = 40;

std::string folder_of(const std::string& _name)
{
    auto _folder = fs::path{ _name }.parent_path().string();
    return _folder.empty() ? std::string{ "." } : _folder;
}

// A link in a sticky folder that others may write is followed only when it belongs to the
// caller or to the folder's owner, as the kernel's protection of such folders has it: anyone
// can plant a link there.
bool may_follow(const std::string& _link, const struct stat& _link_status)
{
    if(_link_status.st_uid == ::geteuid()) return true;
    struct stat _folder{};
    if(::stat(folder_of(_link).c_str(), &_folder) != 0) return false;
    const bool _shared = (_folder.st_mode & S_ISVTX) != 0 && (_folder.st_mode & S_IWOTH) != 0;
    return !_shared || _folder.st_uid == _link_status.st_uid;
}

// The file that `_name` ends up naming once every symbolic link is followed; a link that names
// nothing yet gives the name of the file it would create.
std::optional<std::string> final_target(std::string _name)
{
    for(int _hops = 0;; ++_hops)
    {
        struct stat _st{};
        if(::lstat(_name.c_str(), &_st) != 0 || !S_ISLNK(_st.st_mode)) return _name;
        if(_hops == max_link_hops)
        {
            errno = ELOOP;
            return std::nullopt;
        }
        if(!may_follow(_name, _st))
        {
            errno = EACCES;
            return std::nullopt;
        }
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
    if(::lstat(_target.c_str(), &_st) != 0) return nullptr;
    if(!S_ISREG(_st.st_mode))
    {
        errno = EINVAL;
        return nullptr;
    }
    // Blocking, so that a lease on the file is broken rather than refused; a link put in its
    // place since is not followed.
    int _fd = ::open(_target.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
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

// An append-only or immutable folder takes new names but lets none be renamed or removed.
bool folder_keeps_its_names(const std::string& _folder)
{
    open_file _dir{ ::open(_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) };
    int       _flags = 0;
    if(_dir.fd() < 0 || ::ioctl(_dir.fd(), FS_IOC_GETFLAGS, &_flags) != 0) return false;
    return (_flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The caller cannot add a name to the folder, so no new file can take the old one's place.
bool folder_refuses_new_names(const std::string& _folder)
{
    return ::faccessat(AT_FDCWD, _folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
           errno == EACCES;
}

// Owner before mode: a change of owner clears the set-user and set-group bits (and file
// capabilities, so the attributes come after it); the mode comes last, as an access list
// copied before would have set it.
bool carry_over(int _fd, const existing_file& _old)
{
    struct stat _new{};
    if(::fstat(_fd, &_new) != 0) return false;
    if((_new.st_uid != _old.status.st_uid || _new.st_gid != _old.status.st_gid) &&
       ::fchown(_fd, _old.status.st_uid, _old.status.st_gid) != 0)
        return false;
    return copy_extended_attributes(_old.file.fd(), _fd) &&
           ::fchmod(_fd, _old.status.st_mode & 07777) == 0;
}

// Cooperating writers of the same file take turns, and a reader that takes a shared lock sees a
// whole text.
bool lock_whole_file(int _fd, int _operation)
{
    int _result = 0;
    do
        _result = ::flock(_fd, _operation);
    while(_result != 0 && errno == EINTR);
    return _result == 0;
}

replace_failure written_in_place(existing_file& _existing,
                                 const std::function<void(std::ostream&)>& _fill)
{
    const int _fd = _existing.file.fd();
    // the lock goes with the close
    if(!lock_whole_file(_fd, LOCK_EX) || ::ftruncate(_fd, 0) != 0 ||
       !write_and_flush(_fd, _fill) || !_existing.file.close())
        return { replace_failure::writing, errno };
    return {};
}

replace_failure written_as_new(const std::string& _target, const std::string& _folder,
                               const std::function<void(std::ostream&)>& _fill)
{
    // In a folder that keeps its names a temporary's name would stay for good: the complete
    // file gets its own name directly, and only a file without a name can wait for it.
    const bool _keeps_names = folder_keeps_its_names(_folder);
    auto       _new         = new_file::create_beside(_target, _keeps_names);
    if(!_new) return { replace_failure::opening, errno };
    if(!write_and_flush(_new->fd(), _fill)) return { replace_failure::writing, errno };
    const bool _named = _keeps_names ? _new->create_as(_target) : _new->replace(_target);
    if(!_named) return { replace_failure::writing, errno };
    return {};
}

replace_failure replaced_by_rename(existing_file& _existing, const std::string& _target,
                                   const std::function<void(std::ostream&)>& _fill)
{
    auto _new = new_file::create_beside(_target);
    // a temporary that cannot be made is a failure, not a reason to write over the old text
    if(!_new) return { replace_failure::writing, errno };
    if(!carry_over(_new->fd(), _existing))
    {
        _new.reset();
        return written_in_place(_existing, _fill);
    }
    if(!write_and_flush(_new->fd(), _fill)) return { replace_failure::writing, errno };
    if(_new->replace(_target)) return {};
    // A mount point on a kernel that does not say so: the rename alone was refused.
    if(errno == EBUSY)
    {
        _new.reset();
        return written_in_place(_existing, _fill);
    }
    return { replace_failure::writing, errno };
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
    // A file that cannot be locked is still read.
    (void) lock_whole_file(_fd, LOCK_SH);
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
    const auto _folder = folder_of(*_target);
    if(!_existing) return written_as_new(*_target, _folder, _fill);
    // Where no new file can take the old one's place exactly, the old one is written over.
    if(!renaming_keeps_the_file(*_existing) || folder_refuses_new_names(_folder) ||
       folder_keeps_its_names(_folder))
        return written_in_place(*_existing, _fill);
    return replaced_by_rename(*_existing, *_target, _fill);
}
}  // namespace zorvik::coverage
