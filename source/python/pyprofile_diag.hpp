// The profiler's diagnostic lines: the caller's process/thread text and the shortened source
// file, then the shared diagnostic line.
#pragma once

#include "horalith/log/macros.hpp"

#include <string>

namespace pyzorvik::pyprofile
{
// "[pid=<process id>][tid=<thread id>]", built afresh for each line.
std::string pid_tid();

// The build's path of a source file, cut to begin at "horalith/" when it lies under one.
const char* short_source_file(const char* _path);
}  // namespace pyzorvik::pyprofile

// One diagnostic line from the calling statement of the profiler.
#define PYPROFILE_PRINT(FUNC, ...)                                                               \
    horalith_print_here(::pyzorvik::pyprofile::pid_tid().c_str(),                                \
                        ::pyzorvik::pyprofile::short_source_file(__FILE__), __LINE__, FUNC,      \
                        __VA_ARGS__)
