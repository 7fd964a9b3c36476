#include "horalith/log/color.hpp"

#include "horalith/log/project.hpp"
#include "horalith/utility/strings.hpp"

#include <cstdlib>
#include <string>

namespace hrl::log::detail
{
namespace
{
// Digit strings are on unless they are the single "0"; words must match whole, and
// anything unrecognised leaves the colours on.
bool monochrome_value(const std::string& _value)
{
    if(strings::is_all_digits(_value)) return _value != "0";
    const auto _word = strings::to_lower(_value);
    for(const char* _on : { "y", "t", "on", "yes", "true" })
        if(_word == _on) return true;
    return false;
}
}  // namespace

bool read_monochrome_from_environment()
{
    const auto  _name  = strings::to_upper(std::string{ project::name } + "_MONOCHROME");
    const char* _value = std::getenv(_name.c_str());
    if(_value == nullptr) _value = std::getenv("MONOCHROME");
    if(_value == nullptr) return false;
    return monochrome_value(_value);
}
}  // namespace hrl::log::detail
