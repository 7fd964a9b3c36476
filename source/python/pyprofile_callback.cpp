#include "pyprofile_callback.hpp"

#include "library_state.hpp"
#include "pyprofile_config.hpp"
#include "pyprofile_diag.hpp"
#include "pyprofile_labels.hpp"
#include "pyprofile_patterns.hpp"
#include "pyprofile_records.hpp"

#include "common/path.hpp"
#include "horalith/utility/types.hpp"

#include <cstring>
#include <string>

namespace py = pybind11;

namespace pyzorvik::pyprofile
{
namespace
{
// The interpreter's own profile-event numbers.
enum event_code : int
{
    event_call     = PyTrace_CALL,
    event_return   = PyTrace_RETURN,
    event_c_call   = PyTrace_C_CALL,
    event_c_return = PyTrace_C_RETURN,
    event_other    = -1,
};

event_code map_event(const char* _swhat)
{
    if(std::strcmp(_swhat, "call") == 0) return event_call;
    if(std::strcmp(_swhat, "c_call") == 0) return event_c_call;
    if(std::strcmp(_swhat, "return") == 0) return event_return;
    if(std::strcmp(_swhat, "c_return") == 0) return event_c_return;
    return event_other;
}

bool is_native(event_code _what) { return _what == event_c_call || _what == event_c_return; }

void update_ignore_stack_depth(config& _config, event_code _what)
{
    if(_what == event_call) ++_config.ignore_stack_depth;
    else if(_what == event_return) --_config.ignore_stack_depth;
}

// What one event needs once it has passed the cheap tests.
struct event
{
    config&        cfg;
    PyFrameObject* frame;
    const char*    swhat;
    event_code     what;
};

// Owns the frame's code object for the duration of one event.
struct code_ref
{
    PyCodeObject* ptr;
    explicit code_ref(PyFrameObject* _frame) : ptr{ get_frame_code(_frame) } {}
    ~code_ref() { Py_XDECREF(ptr); }
    code_ref(const code_ref&)            = delete;
    code_ref& operator=(const code_ref&) = delete;
};

std::string to_text(PyObject* _obj) { return py::cast<std::string>(py::handle{ _obj }); }

enum class function_verdict
{
    forced,    // restricted or included: file filters are skipped
    passed,    // no function rule applied
    rejected,  // stop here
};

function_verdict apply_function_filters(const event& _ev, const std::string& _func)
{
    auto& _config = _ev.cfg;
    if(!_config.restrict_functions.empty())
    {
        if(find_matching(_config.restrict_functions, _func)) return function_verdict::forced;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted function: %s", _func.c_str());
        return function_verdict::rejected;
    }
    if(find_matching(_config.include_functions, _func)) return function_verdict::forced;
    if(find_matching(_config.exclude_functions, _func))
    {
        if(_config.verbose >= 2)
            PYPROFILE_PRINT("profiler_function", "Skipping designated function: '%s'", _func.c_str());
        // Hide what an excluded function calls; names in angle brackets hide only themselves.
        if(!find_matching(default_exclude_functions(), _func))
            update_ignore_stack_depth(_config, _ev.what);
        return function_verdict::rejected;
    }
    return function_verdict::passed;
}

bool is_internal_file(const config& _config, const std::string& _prefix, const std::string& _full)
{
    // An unknown package directory marks no file as internal.
    return !_config.include_internal && !_prefix.empty() && _full.starts_with(_prefix);
}

bool apply_file_filters(const config& _config, const std::string& _full)
{
    if(!_config.restrict_filenames.empty())
    {
        if(find_matching(_config.restrict_filenames, _full)) return true;
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-restricted file: %s", _full.c_str());
        return false;
    }
    if(find_matching(_config.include_filenames, _full)) return true;
    if(find_matching(_config.exclude_filenames, _full))
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping non-included file: %s", _full.c_str());
        return false;
    }
    return true;
}

void dispatch(const event& _ev, PyCodeObject* _code, const std::string& _label)
{
    bool _annotate = _ev.cfg.annotate_trace;
    if(_ev.what == event_call || _ev.what == event_c_call)
        profiler_call(_ev.cfg, _ev.frame, _code, _label, _annotate);
    else
        profiler_return(_ev.cfg);
}

// Steps from the function filters on, with the frame's names converted afresh.
void handle_filtered_event(const event& _ev, const std::string& _prefix)
{
    code_ref _code{ _ev.frame };
    auto     _func    = to_text(_code.ptr->co_name);
    auto     _verdict = apply_function_filters(_ev, _func);
    if(_verdict == function_verdict::rejected) return;

    auto _full     = to_text(_code.ptr->co_filename);
    auto _filename = zorvik::common::path::filename(_full);
    if(is_internal_file(_ev.cfg, _prefix, _full))
    {
        if(_ev.cfg.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "Skipping internal function: %s", _func.c_str());
        return;
    }
    if(_verdict != function_verdict::forced && !apply_file_filters(_ev.cfg, _full)) return;

    if(_ev.cfg.verbose >= 4)
    {
        auto _args = get_args(_ev.cfg, _ev.frame);
        PYPROFILE_PRINT("profiler_function", "%8s | %s%s | %s | %s", _ev.swhat, _func.c_str(),
                        _args.c_str(), _filename.c_str(), _full.c_str());
    }
    auto _label = get_label(_ev.cfg, _ev.frame, _func, _filename, _full);
    if(_label.empty()) return;
    dispatch(_ev, _code.ptr, intern_label(_label));
}
}  // namespace

void profiler_function(py::object pframe, const char* swhat, py::object /*arg*/)
{
    if(get_paused() > 0) return;
    if(g_library_paused.load()) return;

    thread_local config& _config  = get_config();
    thread_local bool    _disable = false;
    if(_disable) return;
    _disable = true;
    hrl::scope::destructor _guard{ [] { _disable = false; } };

    // Anything but a frame, or no event name, can only come from a direct call: dropped.
    if(!pframe || !PyFrame_Check(pframe.ptr()) || swhat == nullptr) return;
    auto* _frame = reinterpret_cast<PyFrameObject*>(pframe.ptr());

    // Frozen at the first event: later package directories do not move it.
    static const std::string _zorvik_path = _config.base_module_path;

    event _ev{ _config, _frame, swhat, map_event(swhat) };
    if(_ev.what == event_other)
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "%s :: %s",
                            "Ignoring what != {CALL,C_CALL,RETURN,C_RETURN}", swhat);
        return;
    }
    if(_config.ignore_stack_depth > 0)
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "%s :: %s :: %u", "Ignoring call/return", swhat,
                            static_cast<unsigned>(_config.ignore_stack_depth));
        update_ignore_stack_depth(_config, _ev.what);
        return;
    }
    if(_config.ignore_stack_depth < 0)
        PYPROFILE_PRINT("profiler_function", "WARNING! ignore_stack_depth is < 0 :: %i",
                        _config.ignore_stack_depth);
    if(!_config.trace_c && is_native(_ev.what))
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "%s :: %s", "Ignoring C call/return", swhat);
        return;
    }
    handle_filtered_event(_ev, _zorvik_path);
}
}  // namespace pyzorvik::pyprofile
