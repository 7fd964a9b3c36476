// Terminal colours for standard-error output and the process-wide switch that blanks them.
#pragma once

namespace hrl::log
{
namespace detail
{
bool read_monochrome_from_environment();
}  // namespace detail

// Computed once, at the first colour lookup of the process; later lookups only test it.
inline bool& monochrome()
{
    static bool _value = detail::read_monochrome_from_environment();
    return _value;
}

namespace color
{
static constexpr const char* info_value    = "\x1b[01;34m";
static constexpr const char* warning_value = "\x1b[01;33m";
static constexpr const char* source_value  = "\x1b[01;32m";
static constexpr const char* end_value     = "\x1b[0m";

inline const char* info() { return monochrome() ? "" : info_value; }
inline const char* warning() { return monochrome() ? "" : warning_value; }
inline const char* source() { return monochrome() ? "" : source_value; }
inline const char* end() { return monochrome() ? "" : end_value; }
}  // namespace color
}  // namespace hrl::log
