// Names of the environment variables that the module reads and writes.
#pragma once

namespace zorvik::env_vars
{
inline const char* const PATH         = "ZORVIK_PATH";
inline const char* const DL_LIBRARY   = "ZORVIK_DL_LIBRARY";
inline const char* const COMMAND_LINE = "ZORVIK_COMMAND_LINE";
}  // namespace zorvik::env_vars
