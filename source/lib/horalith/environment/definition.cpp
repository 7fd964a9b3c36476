#include "horalith/environment/definition.hpp"

#include "horalith/environment/env_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace hrl
{
namespace
{
bool all_digits(const std::string& _value)
{
    return std::all_of(_value.begin(), _value.end(),
                       [](unsigned char _c) { return _c >= '0' && _c <= '9'; });
}

// A digit string is true when its number is non-zero; judged by digit so that values too
// large for an int cannot wrap to zero.
bool switch_value(std::string _value)
{
    if(all_digits(_value))
        return std::any_of(_value.begin(), _value.end(), [](char _c) { return _c != '0'; });
    for(auto& _c : _value)
        _c = static_cast<char>(std::tolower(static_cast<unsigned char>(_c)));
    for(const char* _word : { "n", "f", "no", "off", "false" })
        if(_value == _word) return false;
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
