// Environment variables read as typed values, optionally recorded in the settings registry.
#pragma once

#include <string>

namespace hrl
{
template <typename Tp>
Tp get_env(const std::string& env_id, Tp _default, bool _store);

// A switch is off when unset (with default false), empty, all zero digits, or one of
// n, f, no, off, false in any letter case; every other value turns it on.
template <>
bool get_env<bool>(const std::string& env_id, bool _default, bool _store);
}  // namespace hrl
