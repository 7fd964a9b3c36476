#include "pyprofile_patterns.hpp"

#include <regex>
#include <unordered_map>

namespace pyzorvik::pyprofile
{
namespace
{
const std::regex& compiled(const std::string& _pattern)
{
    thread_local std::unordered_map<std::string, std::regex> _cache;
    if(auto _itr = _cache.find(_pattern); _itr != _cache.end()) return _itr->second;
    // Compiled before insertion: a pattern that does not compile is never cached.
    std::regex _regex{ _pattern, std::regex::egrep | std::regex::optimize };
    return _cache.emplace(_pattern, std::move(_regex)).first->second;
}
}  // namespace

bool find_matching(const strset_t& _expr, std::string_view _name)
{
    for(const auto& _pattern : _expr)
        if(std::regex_search(_name.begin(), _name.end(), compiled(_pattern))) return true;
    return false;
}
}  // namespace pyzorvik::pyprofile
