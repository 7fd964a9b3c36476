// The filters of one event: function-name patterns, the driving package's own files and the
// file-name patterns, with their diagnostic messages.
#pragma once

#include "pyprofile_code_cache.hpp"
#include "pyprofile_thread_state.hpp"

#include <string>

namespace pyzorvik::pyprofile
{
// The interpreter's own profile-event numbers.
enum event_code : int
{
    event_call     = PyTrace_CALL,
    event_return   = PyTrace_RETURN,
    event_c_call   = PyTrace_C_CALL,
    event_c_return = PyTrace_C_RETURN,
    // A native call that raised: it closes the region of its c_call, as a c_return would.
    event_c_exception = PyTrace_C_EXCEPTION,
    event_other       = -1,
};

enum class function_verdict : uint8_t
{
    forced,  // restricted or included: the file filters are skipped
    passed,  // no function rule applied
    rejected,
    rejected_hiding_callees,
};

// The function-name filters. Messages print as the verbosity asks; nothing else changes.
function_verdict apply_function_filters(const settings_block& _settings, const std::string& _func);

// The internal-file test and, unless the function was forced, the file-name filters.
verdict apply_file_filters(const settings_block& _settings, const std::string& _prefix,
                           const std::string& _func, const std::string& _full,
                           function_verdict _function);

// Calls below an excluded function are hidden by counting their depth.
void update_ignore_stack_depth(thread_state& _state, event_code _what);
}  // namespace pyzorvik::pyprofile
