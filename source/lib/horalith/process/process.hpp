// The process identifier, asked of the system at every call so that forked children see theirs.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace hrl::process
{
using id_t = pid_t;

inline id_t get_id() { return ::getpid(); }
}  // namespace hrl::process
