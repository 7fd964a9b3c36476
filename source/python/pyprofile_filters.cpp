/*
 * Decides for each profile event whether a function is recorded. First, function-name patterns
 * give a function_verdict; apply_file_filters then combines it with the file path to give the
 * final verdict. A non-empty restrict list replaces the include and exclude lists. A forced
 * function skips the file-name patterns but still meets the internal-file test. A rejection may
 * print a message as verbosity asks.
 */
#include "pyprofile_filters.hpp"

#include "pyprofile_diag.hpp"
#include "pyprofile_patterns.hpp"

namespace pyzorvik::pyprofile
{
namespace
{
bool is_internal_file(const config& _config, const std::string& _prefix, const std::string& _full)
{
    // An unknown package directory marks no file as internal.
    return !_config.include_internal && !_prefix.empty() && _full.starts_with(_prefix);
}

// With restrict patterns, only a match passes. Otherwise an include match passes, and so does any
// file that no exclude pattern matches, so an empty exclude list passes every file.
bool file_patterns_pass(const settings_block& _settings, const std::string& _full)
{
    const auto& _config = _settings.values;
    if(!_config.restrict_filenames.empty())
    {
        if(_settings.patterns(pattern_set::restrict_filenames).search(_full)) return true;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted file: %s", _full.c_str());
        return false;
    }
    if(_settings.patterns(pattern_set::include_filenames).search(_full)) return true;
    if(!_settings.patterns(pattern_set::exclude_filenames).search(_full)) return true;
    if(_config.verbose >= 3)
        PYPROFILE_PRINT("profiler_function", "Skipping non-included file: %s", _full.c_str());
    return false;
}
}  // namespace

function_verdict apply_function_filters(const settings_block& _settings, const std::string& _func)
{
    const auto& _config = _settings.values;
    if(!_config.restrict_functions.empty())
    {
        // A restricted name bypasses the include and exclude lists and, through forced, the
        // file-name patterns as well.
        if(_settings.patterns(pattern_set::restrict_functions).search(_func)) return function_verdict::forced;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted function: %s", _func.c_str());
        return function_verdict::rejected;
    }
    if(_settings.patterns(pattern_set::include_functions).search(_func)) return function_verdict::forced;
    if(!_settings.patterns(pattern_set::exclude_functions).search(_func)) return function_verdict::passed;

    if(_config.verbose >= 2)
        PYPROFILE_PRINT("profiler_function", "Skipping designated function: '%s'", _func.c_str());
    // Names in angle brackets (module bodies, comprehensions, lambdas) hide only themselves.
    // Never freed: a thread may still scan while the process exits.
    static const auto& _defaults = *new compiled_patterns_t{ compile_patterns(default_exclude_functions()) };
    // An excluded name that also matches a default exclusion is rejected by itself. Any other
    // excluded name yields rejected_hiding_callees, so its callees are hidden with it.
    return _defaults->search(_func) ? function_verdict::rejected : function_verdict::rejected_hiding_callees;
}

verdict apply_file_filters(const settings_block& _settings, const std::string& _prefix,
                           const std::string& _func, const std::string& _full,
                           function_verdict _function)
{
    const auto& _config = _settings.values;
    if(is_internal_file(_config, _prefix, _full))
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping internal function: %s", _func.c_str());
        return verdict::rejected;
    }
    // The internal-file test above has already run, so even a forced function in the package's own
    // files is rejected.
    if(_function != function_verdict::forced && !file_patterns_pass(_settings, _full))
        return verdict::rejected;
    return verdict::accepted;
}

void update_ignore_stack_depth(thread_state& _state, event_code _what)
{
    // Only Python call and return events move the depth, so they pair up; native call events leave
    // it unchanged.
    if(_what == event_call) ++_state.ignore_stack_depth;
    else if(_what == event_return) --_state.ignore_stack_depth;
}
}  // namespace pyzorvik::pyprofile
