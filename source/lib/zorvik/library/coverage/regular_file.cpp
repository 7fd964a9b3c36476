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

// Opens the very file that a path-only descriptor names. Without blocking: a FIFO could wait
// for a partner, and a lease held elsewhere is only being broken when this gives EWOULDBLOCK;
// the caller tries again later.
int reopen(int _path_fd, int _flags)
{
    const auto _self = "/proc/self/fd/" + std::to_string(_path_fd);
    open_file  _file{ ::open(_self.c_str(), _flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) };
    if(_file.fd() < 0) return -1;
    int _status = ::fcntl(_file.fd(), F_GETFL);
    if(_status < 0 || ::fcntl(_file.fd(), F_SETFL, _status & ~O_NONBLOCK) != 0) return -1;
    return _file.release();
}

// Cooperating writers of the same file take turns, and a reader that takes a shared lock sees a
// whole text. Never waits: EWOULDBLOCK while another holds it.
bool lock_whole_file(int _fd, int _operation)
{
    int _result = 0;
    do
        _result = ::flock(_fd, _operation | LOCK_NB);
    while(_result != 0 && errno == EINTR);
    return _result == 0;
}

bool busy(int _error) { return _error == EWOULDBLOCK || _error == EAGAIN; }

// The folder that the file's name is made in, held open so that every name is looked up in it
// (a full path can be too long for the temporary's name). Search permission is all it needs.
struct folder_t
{
    explicit folder_t(const std::string& _path)
    : file{ ::open(_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) }
    , path{ _path }
    {}

    open_file   file;
    std::string path;
};

struct existing_file
{
    explicit existing_file(int _fd, const struct stat& _status)
    : file{ _fd }
    , status{ _status }
    {}

    open_file   file;
    struct stat status = {};
};

// The target opened for writing without truncating it: the caller's right to write it is checked
// before anything is written. Its type is checked on the very file then opened. Null when it does
// not exist yet; errno tells the rest apart.
std::unique_ptr<existing_file> open_existing(const folder_t& _folder, const std::string& _base)
{
    // a link put in the name's place since it was resolved is not followed
    open_file _path{ ::openat(_folder.file.fd(), _base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) };
    struct stat _st{};
    if(_path.fd() < 0 || ::fstat(_path.fd(), &_st) != 0) return nullptr;
    // Opening a device or a FIFO can have effects of its own; only a regular file is opened.
    if(!S_ISREG(_st.st_mode))
    {
        errno = S_ISLNK(_st.st_mode) ? ELOOP : EINVAL;
        return nullptr;
    }
    int _fd = reopen(_path.fd(), O_WRONLY);
    if(_fd < 0) return nullptr;
    return std::make_unique<existing_file>(_fd, _st);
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

// An append-only or immutable folder takes new names but lets none be renamed or removed. Its
// attributes are read without reading the folder, which the caller may not be allowed to list.
bool folder_keeps_its_names(const folder_t& _folder)
{
    constexpr auto _keeping = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    struct statx   _stx{};
    if(::statx(_folder.file.fd(), "", AT_EMPTY_PATH, 0, &_stx) != 0) return false;
    return (_stx.stx_attributes_mask & _stx.stx_attributes & _keeping) != 0;
}

// The caller cannot add a name to the folder, so no new file can take the old one's place.
bool folder_refuses_new_names(const folder_t& _folder)
{
    return ::faccessat(AT_FDCWD, _folder.path.c_str(), W_OK | X_OK, AT_EACCESS) != 0 &&
           errno == EACCES;
}

// The file's inode flags (chattr); none on a file system without them.
std::optional<int> inode_flags(int _fd)
{
    int _flags = 0;
    if(::ioctl(_fd, FS_IOC_GETFLAGS, &_flags) == 0) return _flags;
    if(errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL) return 0;
    return std::nullopt;
}

bool copy_inode_flags(int _from, int _to)
{
    auto _old = inode_flags(_from);
    auto _new = inode_flags(_to);
    if(!_old || !_new) return false;
    if(*_old == *_new) return true;
    int _flags = *_old;
    if(::ioctl(_to, FS_IOC_SETFLAGS, &_flags) != 0) return false;
    // a flag the file system keeps to itself would be lost
    return inode_flags(_to) == _old;
}

// Done once the text is written, since a write strips set-user-ID and set-group-ID bits and file
// capabilities. Owner before mode: a change of owner clears those too (so the attributes come
// after it); the mode comes last, as an access list copied before would have set it.
bool carry_over(int _fd, const existing_file& _old)
{
    struct stat _new{};
    if(::fstat(_fd, &_new) != 0) return false;
    if((_new.st_uid != _old.status.st_uid || _new.st_gid != _old.status.st_gid) &&
       ::fchown(_fd, _old.status.st_uid, _old.status.st_gid) != 0)
        return false;
    return copy_extended_attributes(_old.file.fd(), _fd) &&
           ::fchmod(_fd, _old.status.st_mode & 07777) == 0 &&
           copy_inode_flags(_old.file.fd(), _fd);
}

replace_failure failed(replace_failure::stage_t _stage)
{
    const int _error = errno;
    return { busy(_error) ? replace_failure::busy : _stage, _error };
}

replace_failure written_in_place(existing_file& _existing,
                                 const std::function<void(std::ostream&)>& _fill)
{
    const int _fd = _existing.file.fd();
    if(!lock_whole_file(_fd, LOCK_EX)) return failed(replace_failure::writing);
    // the lock goes with the close
    if(::ftruncate(_fd, 0) != 0 || !write_and_flush(_fd, _fill) || !_existing.file.close())
        return { replace_failure::writing, errno };
    return {};
}

replace_failure written_as_new(const folder_t& _folder, const std::string& _base,
                               const std::function<void(std::ostream&)>& _fill)
{
    // In a folder that keeps its names a temporary's name would stay for good: the complete
    // file gets its own name directly, and only a file without a name can wait for it.
    const bool _keeps_names = folder_keeps_its_names(_folder);
    auto       _new = new_file::create_beside(_folder.file.fd(), _base, 0666, _keeps_names);
    if(!_new) return { replace_failure::opening, errno };
    if(!write_and_flush(_new->fd(), _fill)) return { replace_failure::writing, errno };
    const bool _named = _keeps_names ? _new->create_as(_base) : _new->replace(_base);
    if(!_named) return { replace_failure::writing, errno };
    return {};
}

replace_failure replaced_by_rename(existing_file& _existing, const folder_t& _folder,
                                   const std::string&                        _base,
                                   const std::function<void(std::ostream&)>& _fill)
{
    // only the caller can read it until the old file's mode is carried over
    auto _new = new_file::create_beside(_folder.file.fd(), _base, 0600);
    // a temporary that cannot be made is a failure, not a reason to write over the old text
    if(!_new) return { replace_failure::writing, errno };
    if(!write_and_flush(_new->fd(), _fill)) return { replace_failure::writing, errno };
    if(!carry_over(_new->fd(), _existing))
    {
        _new.reset();
        return written_in_place(_existing, _fill);
    }
    if(_new->replace(_base)) return {};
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
    open_file   _path{ ::open(_name.c_str(), O_PATH | O_CLOEXEC) };
    struct stat _st{};
    if(_path.fd() < 0 || ::fstat(_path.fd(), &_st) != 0) return nullptr;
    if(!S_ISREG(_st.st_mode))
    {
        errno = EINVAL;
        return nullptr;
    }
    int _fd = reopen(_path.fd(), O_RDONLY);
    if(_fd < 0) return nullptr;
    auto _input = std::unique_ptr<regular_file_input>{ new regular_file_input{ _fd } };
    // A file that cannot be locked is still read; one locked for writing is not read yet.
    if(!lock_whole_file(_fd, LOCK_SH) && busy(errno)) return nullptr;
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
    const folder_t _folder{ folder_of(*_target) };
    if(_folder.file.fd() < 0) return { replace_failure::opening, errno };
    const auto _base = fs::path{ *_target }.filename().string();

    auto _existing = open_existing(_folder, _base);
    if(!_existing && errno != ENOENT) return failed(replace_failure::opening);
    if(!_existing) return written_as_new(_folder, _base, _fill);
    // Where no new file can take the old one's place exactly, the old one is written over.
    if(!renaming_keeps_the_file(*_existing) || folder_refuses_new_names(_folder) ||
       folder_keeps_its_names(_folder))
        return written_in_place(*_existing, _fill);
    return replaced_by_rename(*_existing, _folder, _base, _fill);
}
}  // namespace zorvik::coverage
