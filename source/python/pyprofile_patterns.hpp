// Pattern tests of the profiler's filters: the POSIX extended grammar of egrep (a newline
// separates alternatives), searched anywhere in a name. The engine runs in time linear in the
// name and in stack space that grows with neither the name nor the pattern.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace pyzorvik::pyprofile
{
// A set of patterns.
using strset_t = std::unordered_set<std::string>;

// True when some pattern of `_expr`, in the set's order, finds a match in `_name`. Each pattern
// text is compiled once for all threads; one that is invalid or too large throws
// std::runtime_error with the engine's message at every scan that reaches it.
bool find_matching(const strset_t& _expr, std::string_view _name);
}  // namespace pyzorvik::pyprofile
