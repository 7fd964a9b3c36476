/*
 * Writes one diagnostic line to standard error and flushes it. A null format prints only the
 * prefix and the closing "..." before the colour is reset.
 */
#include "horalith/log/macros.hpp"

#include "horalith/log/color.hpp"
#include "horalith/log/project.hpp"

#include <cstdarg>
#include <cstdio>

namespace
{
// Null text prints as empty rather than reaching printf.
const char* or_empty(const char* _text) { return _text ? _text : ""; }
}  // namespace

void horalith_print_here(const char* _pid_tid, const char* _file, int _line, const char* _func,
                         const char* _format, ...)
{
    fprintf(stderr, "%s[%s]%s[%s:%i][%s]> ", hrl::log::color::info(), hrl::log::project::name,
            or_empty(_pid_tid), or_empty(_file), _line, or_empty(_func));
    if(_format)
    {
        va_list _args;
        va_start(_args, _format);
        vfprintf(stderr, _format, _args);
        va_end(_args);
    }
    fprintf(stderr, "...\n%s", hrl::log::color::end());
    fflush(stderr);
}
