// Pattern tests of the profiler's filters (POSIX extended grammar, search anywhere).
#pragma once

#include "pyprofile_config.hpp"

#include <string>
#include <string_view>

namespace pyzorvik::pyprofile
{
// True when some pattern of `_expr`, in the set's order, finds a match in `_name`. Each pattern
// is compiled once per thread; one that fails to compile throws at every scan that reaches it.
bool find_matching(const strset_t& _expr, std::string_view _name);
}  // namespace pyzorvik::pyprofile
