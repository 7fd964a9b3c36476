// Preloaded into a test interpreter: makes the file calls named in ZORVIK_FAIL_CALLS (a comma
// list of fsync, close, rename) fail with EIO when the Python module makes them; "tmpfile" makes
// its opening of a file without a name fail as on a file system that has none, "fsetxattr" its
// setting of an extended attribute fail as on one that takes none, "opendir" makes its
// reading of a folder abort the process, and "atexit" holds its registering of an exit handler
// for half a second, so that another thread can act in the middle of what registers it. "fifo"
// and "symlink" put a FIFO, or a link to victim.json, in the place of an existing cov.json at the
// module's first opening of it (as another user could in a shared folder), and "random" makes
// its random numbers count up from 0. Calls from anywhere else, the interpreter's own included,
// pass through. A failed close still closes.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{
bool fails(std::string_view _call, const void* _caller)
{
    const char* _calls = std::getenv("ZORVIK_FAIL_CALLS");
    if(_calls == nullptr) return false;
    bool _named = false;
    for(std::string_view _list{ _calls }; !_list.empty() && !_named;)
    {
        auto _end = _list.find(',');
        _named    = _list.substr(0, _end) == _call;
        _list     = _end == std::string_view::npos ? std::string_view{} : _list.substr(_end + 1);
    }
    Dl_info _info{};
    return _named && dladdr(_caller, &_info) != 0 && _info.dli_fname != nullptr &&
           std::strstr(_info.dli_fname, "libpyzorvik") != nullptr;
}

template <typename FuncT>
FuncT next(const char* _name)
{
    return reinterpret_cast<FuncT>(dlsym(RTLD_NEXT, _name));
}

// What open and openat pass on: the mode only where the flags carry one.
mode_t mode_argument(int _flags, va_list _args)
{
    if((_flags & O_CREAT) != 0 || (_flags & O_TMPFILE) == O_TMPFILE) return va_arg(_args, mode_t);
    return 0;
}

// Swaps a FIFO or a link in at an existing cov.json the first time the module opens it by name.
void swap_in(int _folder, const char* _path, int _flags, const void* _caller)
{
    static bool _swapped = false;
    const char* _base    = std::strrchr(_path, '/');
    _base                = _base == nullptr ? _path : _base + 1;
    if(_swapped || std::strcmp(_base, "cov.json") != 0 || (_flags & O_CREAT) != 0) return;
    const bool _fifo = fails("fifo", _caller);
    if(!_fifo && !fails("symlink", _caller)) return;
    struct stat _st{};
    if(fstatat(_folder, _path, &_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(_st.st_mode)) return;
    _swapped         = true;
    const auto _swap = std::string{ _path } + ".swap";
    if(_fifo ? mkfifoat(_folder, _swap.c_str(), 0666) : symlinkat("victim.json", _folder, _swap.c_str()))
        std::abort();
    if(renameat(_folder, _swap.c_str(), _folder, _path) != 0) std::abort();
}

// What an open of ours meets first: a refused unnamed file, or a FIFO swapped in at the name.
// False, with errno set, when the open is to fail.
bool open_goes_on(int _folder, const char* _path, int _flags, const void* _caller)
{
    if((_flags & O_TMPFILE) == O_TMPFILE && fails("tmpfile", _caller))
    {
        errno = EOPNOTSUPP;
        return false;
    }
    swap_in(_folder, _path, _flags, _caller);
    return true;
}
}  // namespace

extern "C" {
int fsync(int _fd)
{
    if(fails("fsync", __builtin_return_address(0)))
    {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int)>("fsync")(_fd);
}

int close(int _fd)
{
    int _result = next<int (*)(int)>("close")(_fd);
    if(_result == 0 && fails("close", __builtin_return_address(0)))
    {
        errno = EIO;
        return -1;
    }
    return _result;
}

int open(const char* _path, int _flags, ...)
{
    va_list _args;
    va_start(_args, _flags);
    const mode_t _mode = mode_argument(_flags, _args);
    va_end(_args);
    if(!open_goes_on(AT_FDCWD, _path, _flags, __builtin_return_address(0))) return -1;
    return next<int (*)(const char*, int, ...)>("open")(_path, _flags, _mode);
}

int openat(int _folder, const char* _path, int _flags, ...)
{
    va_list _args;
    va_start(_args, _flags);
    const mode_t _mode = mode_argument(_flags, _args);
    va_end(_args);
    if(!open_goes_on(_folder, _path, _flags, __builtin_return_address(0))) return -1;
    return next<int (*)(int, const char*, int, ...)>("openat")(_folder, _path, _flags, _mode);
}

int rename(const char* _from, const char* _to)
{
    if(fails("rename", __builtin_return_address(0)))
    {
        errno = EIO;
        return -1;
    }
    return next<int (*)(const char*, const char*)>("rename")(_from, _to);
}

int renameat(int _from_folder, const char* _from, int _to_folder, const char* _to)
{
    if(fails("rename", __builtin_return_address(0)))
    {
        errno = EIO;
        return -1;
    }
    return next<int (*)(int, const char*, int, const char*)>("renameat")(_from_folder, _from,
                                                                       _to_folder, _to);
}

ssize_t getrandom(void* _buffer, size_t _size, unsigned _flags)
{
    static uint64_t _count = 0;
    if(fails("random", __builtin_return_address(0)) && _size == sizeof(_count))
    {
        std::memcpy(_buffer, &_count, sizeof(_count));
        ++_count;
        return static_cast<ssize_t>(_size);
    }
    return next<ssize_t (*)(void*, size_t, unsigned)>("getrandom")(_buffer, _size, _flags);
}

int fsetxattr(int _fd, const char* _name, const void* _value, size_t _size, int _flags)
{
    if(fails("fsetxattr", __builtin_return_address(0)))
    {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(
        _fd, _name, _value, _size, _flags);
}

// atexit itself is linked into each library and calls this with no argument; destructors of
// static objects are registered here with theirs.
int __cxa_atexit(void (*_func)(void*), void* _arg, void* _dso)
{
    if(_arg == nullptr && fails("atexit", __builtin_return_address(0))) ::usleep(500000);
    return next<int (*)(void (*)(void*), void*, void*)>("__cxa_atexit")(_func, _arg, _dso);
}

DIR* opendir(const char* _name)
{
    if(fails("opendir", __builtin_return_address(0))) std::abort();
    return next<DIR* (*)(const char*)>("opendir")(_name);
}
}
