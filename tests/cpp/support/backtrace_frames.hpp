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

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's instrumentation changes what the compiler inlines, so the printing
// chain's own frames no longer match the offsets it leaves out.
inline constexpr const char* kFrameLayoutUnknown =
    "the frame layout does not hold under ThreadSanitizer";
#else
inline constexpr const char* kFrameLayoutUnknown = nullptr;
#endif
}  // namespace support_test
