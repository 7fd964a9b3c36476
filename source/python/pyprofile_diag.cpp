#include "pyprofile_diag.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace pyzorvik::pyprofile
{
std::string pid_tid()
{
    return "[pid=" + std::to_string(getpid()) + "][tid=" + std::to_string(0) + "]";
}

const char* short_source_file(const char* _path)
{
    const char* _pos = std::strstr(_path, "/horalith/");
    return _pos ? _pos + 1 : _path;
}

void print_line(const char* _file, int _line, const char* _func, const char* _format, ...)
{
    auto _ids = pid_tid();
    std::fprintf(stderr, "[zorvik]%s[%s:%i][%s]> ", _ids.c_str(), _file, _line, _func);
    va_list _args;
    va_start(_args, _format);
    std::vfprintf(stderr, _format, _args);
    va_end(_args);
    std::fprintf(stderr, "...\n");
    std::fflush(stderr);
}
}  // namespace pyzorvik::pyprofile

namespace pyzorvik::pyprofile
{
std::string zorvik_filename(const std::string& _path)
{
    auto _pos = _path.rfind('/');
    return _pos == std::string::npos ? _path : _path.substr(_pos + 1);
}
}  // namespace pyzorvik::pyprofile
