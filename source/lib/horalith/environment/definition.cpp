#include "horalith/environment/definition.hpp"

#include "horalith/environment/env_settings.hpp"
#include "horalith/utility/strings.hpp"

#include <cstdlib>

namespace hrl
{
namespace
{
// A digit string is true when its number is non-zero; judged by digit so that values too
// large for an int cannot wrap to zero.
bool switch_value(const std::string& _value)
{
    if(strings::is_all_digits(_value))
        return _value.find_first_not_of('0') != std::string::npos;
    const auto _word = strings::to_lower(_value);
    for(const char* _off : { "n", "f", "no", "off", "false" })
        if(_word == _off) return false;
    return true;
}
}  // namespace

template <>
bool get_env<bool>(const std::string& env_id, bool _default, bool _store)
{
    if(env_id.empty()) return _default;

    auto*       _env_settings = env_settings::instance();
    const char* _env_var      = std::getenv(env_id.c_str());
    const bool  _value        = _env_var ? switch_value(_env_var) : _default;
    if(_store && _env_settings) _env_settings->insert(env_id, _value);
    return _value;
}
}  // namespace hrl
