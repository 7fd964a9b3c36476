// Search and replace over a text.
#pragma once

#include <string>

namespace hrl
{
// Replaces every occurrence of `_begin` (up to the next `_end` when that is given) by the
// predicate's result, left to right; inserted text is never searched again.
template <typename PredicateT>
std::string str_transform(const std::string& input, const std::string& _begin,
                          const std::string& _end, PredicateT&& predicate)
{
    std::string _result = input;
    // An empty search text matches everywhere and would never let the loop end.
    if(_result.empty() || _begin.empty()) return _result;

    size_t _beg_pos = 0;
    size_t _end_pos = 0;
    while(_beg_pos < _result.length() && _end_pos < _result.length())
    {
        _beg_pos = _result.find(_begin, _end_pos);
        if(_beg_pos == std::string::npos) break;

        if(_end.empty())
            _end_pos = _beg_pos + _begin.length();
        else
            _end_pos = _result.find(_end, _beg_pos + 1);
        if(_end_pos == std::string::npos) break;

        const auto _matched     = _result.substr(_beg_pos, _end_pos - _beg_pos);
        const auto _replacement = std::string{ predicate(_matched) };
        if(_replacement != _matched)
        {
            _result.replace(_beg_pos, _matched.length(), _replacement);
            _end_pos = _beg_pos + _replacement.length();
        }
    }
    return _result;
}
}  // namespace hrl
