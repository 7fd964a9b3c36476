#include "pyprofile_callback.hpp"

#include "library_state.hpp"
#include "pyprofile_code_cache.hpp"
#include "pyprofile_config.hpp"
#include "pyprofile_diag.hpp"
#include "pyprofile_filters.hpp"
#include "pyprofile_labels.hpp"
#include "pyprofile_records.hpp"
#include "pyprofile_text.hpp"

#include "common/path.hpp"

#include <algorithm>
#include <string>

namespace pyzorvik::pyprofile
{
namespace
{
bool is_native(event_code _what)
{
    return _what == event_c_call || _what == event_c_return || _what == event_c_exception;
}
bool is_call(event_code _what) { return _what == event_call || _what == event_c_call; }

// What one event needs once it has passed the cheap tests.
struct event
{
    config&        cfg;
    PyFrameObject* frame;
    const char*    swhat;
    event_code     what;
};

// Opens the event's region; an empty label opens none, but its record still pairs with the return.
void push_region(const event& _ev, PyCodeObject* _code, const std::string& _full,
                 const std::string& _label)
{
    profiler_call(_ev.cfg, _ev.frame, _code, _full, _label, _ev.cfg.annotate_trace);
}

// The filters' outcome for a code object, with the names its labels need. Messages print as
// the verbosity asks.
code_entry evaluate(const event& _ev, const std::string& _prefix, PyCodeObject* _code)
{
    code_entry _entry;
    _entry.func    = name_text(_code->co_name);
    auto _function = apply_function_filters(_ev.cfg, _entry.func);
    if(_function == function_verdict::rejected) return _entry;
    if(_function == function_verdict::rejected_hiding_callees)
    {
        _entry.outcome = verdict::rejected_hiding_callees;
        return _entry;
    }

    _entry.full     = name_text(_code->co_filename);
    _entry.filename = zorvik::common::path::filename(_entry.full);
    _entry.outcome  = apply_file_filters(_ev.cfg, _prefix, _entry.func, _entry.full, _function);
    return _entry;
}

// True when the event goes on to its label.
bool apply_outcome(const event& _ev, verdict _outcome)
{
    if(_outcome == verdict::rejected_hiding_callees) update_ignore_stack_depth(_ev.cfg, _ev.what);
    return _outcome == verdict::accepted;
}

std::string entry_label(const event& _ev, const code_entry& _entry)
{
    return get_label(_ev.cfg, _ev.frame, _entry.func, _entry.filename, _entry.full);
}

// The trace line. A return runs no Python code, so its line has no argument text.
void print_trace(const event& _ev, const code_entry& _entry)
{
    auto _args = is_call(_ev.what) ? get_args(_ev.cfg, _ev.frame) : std::string{};
    PYPROFILE_PRINT("profiler_function", "%8s | %s%s | %s | %s", _ev.swhat, _entry.func.c_str(),
                    _args.c_str(), _entry.filename.c_str(), _entry.full.c_str());
}

// Every step from the function filters on, names converted and patterns scanned afresh: the
// path that prints every message its verbosity asks for.
void handle_uncached(const event& _ev, const std::string& _prefix)
{
    auto* _code  = get_frame_code_borrowed(_ev.frame);
    auto  _entry = evaluate(_ev, _prefix, _code);
    if(!apply_outcome(_ev, _entry.outcome)) return;
    if(_ev.cfg.verbose >= 4) print_trace(_ev, _entry);
    // A return builds no label and runs no Python code: its pop uses the label its push kept.
    if(!is_call(_ev.what)) return profiler_return(_ev.cfg);
    push_region(_ev, _code, _entry.full, intern_label(entry_label(_ev, _entry)));
}

// A code object not seen since the cache was dropped; a label that depends on nothing else is
// interned with it.
code_entry& insert_entry(code_cache& _cache, uint64_t _key, const event& _ev,
                         const std::string& _prefix, PyCodeObject* _code)
{
    auto _entry = evaluate(_ev, _prefix, _code);
    if(_entry.outcome == verdict::accepted && label_is_code_only(_ev.cfg))
        _entry.label = &intern_label(entry_label(_ev, _entry));
    return _cache.insert(_key, std::move(_entry));
}

// A label with the line but no arguments: one interned text per line of the code object.
const std::string& line_label(const event& _ev, code_entry& _entry)
{
    int  _line = get_frame_lineno(_ev.frame);
    auto _itr  = std::find_if(_entry.line_labels.begin(), _entry.line_labels.end(),
                              [_line](const auto& _item) { return _item.first == _line; });
    if(_itr != _entry.line_labels.end()) return *_itr->second;
    const auto& _label = intern_label(entry_label(_ev, _entry));
    _entry.line_labels.emplace_back(_line, &_label);
    return _label;
}

// The same steps with the outcome looked up once per code object.
void handle_cached(const event& _ev, const std::string& _prefix, code_cache& _cache)
{
    auto* _code  = get_frame_code_borrowed(_ev.frame);
    auto  _key   = code_key(_code);
    if(_key == 0) return handle_uncached(_ev, _prefix);
    auto* _entry = _cache.find(_key);
    // A scan that raises leaves before the insertion: failures are never cached.
    if(!_entry) _entry = &insert_entry(_cache, _key, _ev, _prefix, _code);
    if(!apply_outcome(_ev, _entry->outcome)) return;
    if(!is_call(_ev.what)) return profiler_return(_ev.cfg);

    if(_entry->label)
        push_region(_ev, _code, _entry->full, *_entry->label);
    else if(!_ev.cfg.include_args)
        push_region(_ev, _code, _entry->full, line_label(_ev, *_entry));
    else
    {
        // The argument text runs Python code (reprs) that may assign a setting and so drop the
        // cache under the entry: the label is built from copies of its names.
        const code_entry _names{ _entry->outcome, _entry->func, _entry->filename, _entry->full,
                                 nullptr, {} };
        push_region(_ev, _code, _names.full, intern_label(entry_label(_ev, _names)));
    }
}

// What the callback keeps per thread, reached with a single lookup of thread-local storage.
struct thread_state
{
    int64_t*    paused  = nullptr;  // the thread's pause counter
    config*     cfg     = nullptr;  // bound at the first event that passes the pause tests
    code_cache* cache   = nullptr;
    bool        cached  = false;  // the per-code-object cache is in use
    bool        disable = false;  // re-entry flag: true while the callback runs on this thread
};

thread_local thread_state this_thread_state;

[[gnu::cold]] void bind_thread_state(thread_state& _state)
{
    _state.paused = &get_paused();
    _state.cache  = &thread_code_cache();
    _state.cached = code_cache_enabled();
}

// Out of line, so that the caller computes the address once.
[[gnu::noinline]] thread_state& this_thread()
{
    auto* _state = &this_thread_state;
    // Keeps the compiler from looking the address up a second time after the test.
    asm("" : "+r"(_state));
    if(!_state->paused) bind_thread_state(*_state);
    return *_state;
}

// Clears the re-entry flag on every way out of the callback, an exception included.
struct reentry_guard
{
    bool& flag;
    ~reentry_guard() { flag = false; }
};

void print_ignored(const char* _reason, const char* _swhat)
{
    PYPROFILE_PRINT("profiler_function", "%s :: %s", _reason, _swhat);
}
}  // namespace

void profiler_function(PyObject* pframe, const char* swhat, event_code what)
{
    auto& _thread = this_thread();
    if(*_thread.paused > 0) return;
    if(g_library_paused.load(std::memory_order_relaxed)) return;

    if(!_thread.cfg) _thread.cfg = &get_config();
    auto& _config = *_thread.cfg;
    if(_thread.disable) return;
    _thread.disable = true;
    reentry_guard _guard{ _thread.disable };

    // Anything but a frame, or no event name, can only come from a direct call: dropped.
    if(!pframe || !PyFrame_Check(pframe) || swhat == nullptr) return;
    auto* _frame = reinterpret_cast<PyFrameObject*>(pframe);

    // Frozen at the first event: later package directories do not move it.
    static const std::string _zorvik_path = _config.base_module_path;

    event _ev{ _config, _frame, swhat, what };
    if(_ev.what == event_other)
    {
        if(_config.verbose >= 3) print_ignored("Ignoring what != {CALL,C_CALL,RETURN,C_RETURN}", swhat);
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
        if(_config.verbose >= 3) print_ignored("Ignoring C call/return", swhat);
        return;
    }
    // Below verbosity 2 no filter message can print, so a cached outcome is exact.
    if(_config.verbose < 2 && _thread.cached)
        handle_cached(_ev, _zorvik_path, *_thread.cache);
    else
        handle_uncached(_ev, _zorvik_path);
}
}  // namespace pyzorvik::pyprofile
