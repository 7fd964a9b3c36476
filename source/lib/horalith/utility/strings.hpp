// Small text helpers shared by the environment switches.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace hrl::strings
{
// True for the empty text too.
inline bool is_all_digits(std::string_view _text)
{
    return std::all_of(_text.begin(), _text.end(),
                       [](unsigned char _c) { return _c >= '0' && _c <= '9'; });
}

inline std::string to_lower(std::string _text)
{
    for(auto& _c : _text)
        _c = static_cast<char>(std::tolower(static_cast<unsigned char>(_c)));
    return _text;
}

inline std::string to_upper(std::string _text)
{
    for(auto& _c : _text)
        _c = static_cast<char>(std::toupper(static_cast<unsigned char>(_c)));
    return _text;
}
}  // namespace hrl::strings
