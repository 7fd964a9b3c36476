/*
 * Turns mangled C++ names, alone or inside backtrace frame lines, into readable text. demangle
 * wraps abi::__cxa_demangle and falls back to its input; the frame functions first try the whole
 * line, then find the mangled name inside it, replace just that span, and finally shorten a few
 * long standard-library type names. demangle_backtrace chains the two frame layouts.
 */
#include "horalith/utility/demangle.hpp"

#include "horalith/utility/delimit.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

namespace hrl
{
namespace
{
void report_demangle_failure(const char* _name, const int* _status)
{
    char _msg[1024];
    // Status -2, a string that is not a mangled name, goes unreported; that is the usual result
    // for a whole frame line.
    if(*_status == -1)
        snprintf(_msg, sizeof(_msg), "memory allocation failure occurred demangling %s", _name);
    else if(*_status == -3)
        snprintf(_msg, sizeof(_msg), "Invalid argument in: (\"%s\", nullptr, nullptr, %p)", _name,
                 static_cast<const void*>(_status));
    else
        return;
    perror(_msg);
}

// Long standard-library type names and the short forms printed in their place.
std::array<std::pair<std::string, std::string>, 6> type_name_shortenings()
{
    // Built at each call, though each demangle<T>() caches its name once per process.
    return { { { demangle<std::string>(), "std::string" },
               { demangle<std::istream>(), "std::istream" },
               { demangle<std::ostream>(), "std::ostream" },
               { demangle<std::stringstream>(), "std::stringstream" },
               { demangle<std::istringstream>(), "std::istringstream" },
               { demangle<std::ostringstream>(), "std::ostringstream" } } };
}

std::string shorten_type_names(std::string _str)
{
    for(const auto& _names : type_name_shortenings())
    {
        const auto& _short = _names.second;
        // With no end text str_transform replaces every occurrence of the long name.
        _str = str_transform(_str, _names.first, "", [&_short](const std::string&) { return _short; });
    }
    return _str;
}

// Demangles `_str[_pos, _pos + _len)` in place; blanks around the name stay where they are.
void demangle_span(std::string& _str, size_t _pos, size_t _len)
{
    const auto _span  = _str.substr(_pos, _len);
    // With the span " _Z3foov " the name is found at 1..7 and only those 7 characters are replaced
    // by "foo()", keeping both blanks.
    const auto _first = _span.find_first_not_of(' ');
    if(_first == std::string::npos) return;
    const auto _last = _span.find_last_not_of(' ');
    const auto _name = _span.substr(_first, _last - _first + 1);
    _str.replace(_pos + _first, _name.length(), demangle(_name));
}
}  // namespace

std::string demangle(const char* _mangled_name, int* _status)
{
    if(_mangled_name == nullptr) return std::string{};

    std::string _result{ _mangled_name };
    int         _local_status = 0;
    if(_status == nullptr) _status = &_local_status;

    // __cxa_demangle allocates its result with malloc, so it is released with free.
    std::unique_ptr<char, decltype(&std::free)> _demangled{
        abi::__cxa_demangle(_mangled_name, nullptr, nullptr, _status), &std::free
    };
    if(*_status == 0 && _demangled)
        _result = _demangled.get();
    else
        report_demangle_failure(_mangled_name, _status);
    return _result;
}

std::string demangle(const std::string& _str, int* _status) { return demangle(_str.c_str(), _status); }

std::string demangle_native_backtrace(const char* cstr)
{
    auto _str = demangle(cstr);
    if(_str.empty()) return _str;

    // For "./app(_Z3foov+0x1a) [0x4005d6]" the span starts at 6 and the "+" at 13 gives length 7,
    // so "_Z3foov" becomes "foo()".
    auto _beg = _str.find('(');
    if(_beg == std::string::npos)
    {
        const auto _z = _str.find("_Z");
        // The span starts one past `_beg`, so a name after the first character starts there.
        _beg = (_z != std::string::npos && _z > 0) ? _z - 1 : std::string::npos;
    }
    if(_beg != std::string::npos)
    {
        // A "+" before the span's first character (as in "a+_Z3foov") leaves it empty.
        const auto _first = _beg + 1;
        const auto _end   = _str.find('+', _beg);
        // Without a "+" the span runs to the end of the line.
        const auto _len   = (_end == std::string::npos) ? std::string::npos
                            : (_end < _first)           ? 0
                                                        : _end - _first;
        demangle_span(_str, _first, _len);
    }
    return shorten_type_names(std::move(_str));
}

std::string demangle_unw_backtrace(const char* cstr)
{
    auto _str = demangle(cstr);
    if(_str.empty()) return _str;

    const auto _beg = _str.find("_Z");
    // Only the first "_Z" name is replaced, and only when a blank follows it; "f _Z3barv in x"
    // becomes "f bar() in x".
    const auto _end = (_beg == std::string::npos) ? std::string::npos : _str.find(' ', _beg);
    if(_beg != std::string::npos && _end != std::string::npos)
        _str.replace(_beg, _end - _beg, demangle(_str.substr(_beg, _end - _beg)));
    return shorten_type_names(std::move(_str));
}

std::string demangle_unw_backtrace(const std::string& _str)
{
    return demangle_unw_backtrace(_str.c_str());
}

std::string demangle_backtrace(const char* cstr)
{
    // The native pass runs first and its result, type names already shortened, goes through the
    // unw pass.
    return demangle_unw_backtrace(demangle_native_backtrace(cstr));
}
}  // namespace hrl
