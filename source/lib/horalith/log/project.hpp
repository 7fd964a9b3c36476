// The name this toolkit prints in its diagnostics.
#pragma once

namespace hrl::log::project
{
inline constexpr const char* name = "zorvik";
}  // namespace hrl::log::project
