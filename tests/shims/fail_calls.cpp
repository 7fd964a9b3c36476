// Preloaded into a test interpreter: makes the file calls named in ZORVIK_FAIL_CALLS (a comma
// list of fsync, close, rename) fail with EIO when the Python module makes them; "tmpfile" makes
// its opening of a file without a name fail as on a file system that has none, "fsetxattr" its
// setting of an extended attribute fail as on one that takes none, "opendir" makes its
// reading of a folder abort the process, and "atexit" holds its registering of an exit handler
// for half a second, so that another thread can act in the middle of what registers it. Calls
// from anywhere else, the interpreter's own included, pass through. A failed close still closes.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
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
    mode_t _mode = 0;
    if((_flags & O_CREAT) != 0 || (_flags & O_TMPFILE) == O_TMPFILE)
    {
        va_list _args;
        va_start(_args, _flags);
        _mode = va_arg(_args, mode_t);
        va_end(_args);
    }
    if((_flags & O_TMPFILE) == O_TMPFILE && fails("tmpfile", __builtin_return_address(0)))
    {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>("open")(_path, _flags, _mode);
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
