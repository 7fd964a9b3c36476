// Symbol demangling for single names, for types, and for backtrace frames.
#pragma once

#include <string>
#include <typeinfo>

namespace hrl
{
// The demangled name, or the input unchanged when it is not a valid mangled name.
std::string demangle(const char* _mangled_name, int* _status = nullptr);
std::string demangle(const std::string& _str, int* _status = nullptr);

// The type's demangled name, computed once per process.
template <typename Tp>
std::string demangle()
{
    static const std::string _value = demangle(typeid(Tp).name());
    return _value;
}

// A frame as backtrace_symbols writes it: "path(mangled+offset) [address]".
std::string demangle_native_backtrace(const char* cstr);
// A frame whose mangled name runs from "_Z" up to the next blank.
std::string demangle_unw_backtrace(const char* cstr);
std::string demangle_unw_backtrace(const std::string& _str);
// Both forms in turn.
std::string demangle_backtrace(const char* cstr);
}  // namespace hrl
