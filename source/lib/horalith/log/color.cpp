#include "horalith/log/color.hpp"

#include "horalith/log/project.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace hrl::log::detail
{
namespace
{
std::string monochrome_variable_name()
{
    std::string _name = std::string{ project::name } + "_MONOCHROME";
    for(auto& _c : _name)
        _c = static_cast<char>(std::toupper(static_cast<unsigned char>(_c)));
    return _name;
}

bool all_digits(const std::string& _value)
{
    return std::all_of(_value.begin(), _value.end(),
                       [](unsigned char _c) { return _c >= '0' && _c <= '9'; });
}

// Digit strings are on unless they are the single "0"; words must match whole, and
// anything unrecognised leaves the colours on.
bool monochrome_value(std::string _value)
{
    if(all_digits(_value)) return _value != "0";
    for(auto& _c : _value)
        _c = static_cast<char>(std::tolower(static_cast<unsigned char>(_c)));
    for(const char* _word : { "y", "t", "on", "yes", "true" })
        if(_value == _word) return true;
    return false;
}
}  // namespace

bool read_monochrome_from_environment()
{
    const char* _value = std::getenv(monochrome_variable_name().c_str());
    if(_value == nullptr) _value = std::getenv("MONOCHROME");
    if(_value == nullptr) return false;
    return monochrome_value(_value);
}
}  // namespace hrl::log::detail
