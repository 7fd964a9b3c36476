// Where the caller's own frame stands in a printed backtrace.
#pragma once

#include <cstddef>

namespace support_test
{
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer intercepts the platform backtrace and adds a frame of its own.
inline constexpr size_t kCallerFrame = 1;
#else
inline constexpr size_t kCallerFrame = 0;
#endif
}  // namespace support_test
