// The profiler's diagnostic lines: the caller's process/thread text and the shortened source
// file, then the shared diagnostic line.
#pragma once

#include <string>

namespace pyzorvik::pyprofile
{
// "[pid=<process id>][tid=<thread id>]", built afresh for each line.
std::string pid_tid();

// The build's path of a source file, cut to begin at "horalith/" when it lies under one.
const char* short_source_file(const char* _path);

void print_line(const char* _file, int _line, const char* _func, const char* _format, ...)
    __attribute__((format(printf, 4, 5)));
}  // namespace pyzorvik::pyprofile

// One diagnostic line from the calling statement of the profiler.
#define PYPROFILE_PRINT(FUNC, ...)                                                               \
    ::pyzorvik::pyprofile::print_line(::pyzorvik::pyprofile::short_source_file(__FILE__),        \
                                      __LINE__, FUNC, __VA_ARGS__)

namespace pyzorvik::pyprofile
{
// The last element of a path.
std::string zorvik_filename(const std::string& _path);
}  // namespace pyzorvik::pyprofile
