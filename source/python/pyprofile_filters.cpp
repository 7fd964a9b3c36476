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

bool file_patterns_pass(const config& _config, const std::string& _full)
{
    if(!_config.restrict_filenames.empty())
    {
        if(find_matching(_config.restrict_filenames, _full)) return true;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted file: %s", _full.c_str());
        return false;
    }
    if(find_matching(_config.include_filenames, _full)) return true;
    if(!find_matching(_config.exclude_filenames, _full)) return true;
    if(_config.verbose >= 3)
        PYPROFILE_PRINT("profiler_function", "Skipping non-included file: %s", _full.c_str());
    return false;
}
}  // namespace

function_verdict apply_function_filters(const config& _config, const std::string& _func)
{
    if(!_config.restrict_functions.empty())
    {
        if(find_matching(_config.restrict_functions, _func)) return function_verdict::forced;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted function: %s", _func.c_str());
        return function_verdict::rejected;
    }
    if(find_matching(_config.include_functions, _func)) return function_verdict::forced;
    if(!find_matching(_config.exclude_functions, _func)) return function_verdict::passed;

    if(_config.verbose >= 2)
        PYPROFILE_PRINT("profiler_function", "Skipping designated function: '%s'", _func.c_str());
    // Names in angle brackets (module bodies, comprehensions, lambdas) hide only themselves.
    return find_matching(default_exclude_functions(), _func) ? function_verdict::rejected
                                                             : function_verdict::rejected_hiding_callees;
}

verdict apply_file_filters(const config& _config, const std::string& _prefix,
                           const std::string& _func, const std::string& _full,
                           function_verdict _function)
{
    if(is_internal_file(_config, _prefix, _full))
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping internal function: %s", _func.c_str());
        return verdict::rejected;
    }
    if(_function != function_verdict::forced && !file_patterns_pass(_config, _full))
        return verdict::rejected;
    return verdict::accepted;
}

void update_ignore_stack_depth(config& _config, event_code _what)
{
    if(_what == event_call) ++_config.ignore_stack_depth;
    else if(_what == event_return) --_config.ignore_stack_depth;
}
}  // namespace pyzorvik::pyprofile
