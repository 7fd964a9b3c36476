#include "pyprofile_callback.hpp"

#include "library_state.hpp"
#include "pyprofile_code_cache.hpp"
#include "pyprofile_config.hpp"
#include "pyprofile_diag.hpp"
#include "pyprofile_filters.hpp"
#include "pyprofile_labels.hpp"
#include "pyprofile_records.hpp"
#include "pyprofile_text.hpp"
#include "pyprofile_thread_state.hpp"

#include "common/path.hpp"

#include <algorithm>
#include <memory>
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
    thread_state&         state;
    const settings_block& settings;
    PyFrameObject*        frame;
    const char*           swhat;
    event_code            what;
};

// Code run by a repr can change the thread's settings: what the event reads afterwards is read
// from the settings then in force.
const config& current_config(const event& _ev) { return _ev.state.settings->values; }

// Keeps the settings alive while Python code runs inside the event.
std::shared_ptr<const settings_block> keep_settings(const event& _ev) { return hold_settings(_ev.state); }

// Opens the event's region; an empty label opens none, but its record still pairs with the return.
void push_region(const event& _ev, PyCodeObject* _code, const std::string& _full,
                 const std::string& _label)
{
    profiler_call(_ev.state, _ev.frame, is_native(_ev.what), _code, _full, _label,
                  current_config(_ev).annotate_trace);
}

code_names names_of(PyCodeObject* _code)
{
    code_names _names;
    _names.func     = name_text(_code->co_name);
    _names.full     = name_text(_code->co_filename);
    _names.filename = zorvik::common::path::filename(_names.full);
    return _names;
}

// The filters' outcome for a code object, with the names its labels need (none when it is
// rejected). Messages print as the verbosity asks.
code_entry evaluate(const event& _ev, const std::string& _prefix, PyCodeObject* _code)
{
    code_entry _entry;
    auto       _func     = name_text(_code->co_name);
    auto       _function = apply_function_filters(_ev.settings, _func);
    if(_function == function_verdict::rejected) return _entry;
    if(_function == function_verdict::rejected_hiding_callees)
    {
        _entry.outcome = verdict::rejected_hiding_callees;
        return _entry;
    }

    auto _full     = name_text(_code->co_filename);
    _entry.outcome = apply_file_filters(_ev.settings, _prefix, _func, _full, _function);
    if(_entry.outcome != verdict::accepted) return _entry;
    auto _filename = zorvik::common::path::filename(_full);
    _entry.names   = std::make_unique<code_names>(
        code_names{ std::move(_func), std::move(_filename), std::move(_full) });
    return _entry;
}

// True when the event goes on to its label.
bool apply_outcome(const event& _ev, verdict _outcome)
{
    if(_outcome == verdict::rejected_hiding_callees) update_ignore_stack_depth(_ev.state, _ev.what);
    return _outcome == verdict::accepted;
}

std::string entry_label(const event& _ev, const code_names& _names)
{
    return get_label(_ev.settings.values, _ev.frame, _names.func, _names.filename, _names.full);
}

// The label of a call built afresh, from copies of the names: with arguments, the argument text
// runs Python code (reprs). A label with argument text is the thread's own.
const std::string& fresh_label(const event& _ev, const code_names _names)
{
    const auto _kept  = keep_settings(_ev);
    auto       _label = entry_label(_ev, _names);
    return _ev.settings.values.include_args ? intern_thread_label(_label) : intern_label(_label);
}

// The trace line. A return runs no Python code, so its line has no argument text.
void print_trace(const event& _ev, const code_names _names)
{
    const auto _kept = keep_settings(_ev);
    auto       _args = is_call(_ev.what) ? get_args(_ev.settings.values, _ev.frame) : std::string{};
    PYPROFILE_PRINT("profiler_function", "%8s | %s%s | %s | %s", _ev.swhat, _names.func.c_str(),
                    _args.c_str(), _names.filename.c_str(), _names.full.c_str());
}

// A return whose frame's record is the newest pops it, whatever the filters say now: every
// region is closed by the return of the frame that opened it. False when it is not.
bool returns_to_newest_record(const event& _ev)
{
    return !is_call(_ev.what) && is_newest_record(_ev.state.records, _ev.frame, is_native(_ev.what));
}

// An accepted return whose record is not the newest: regions of frames that returned unseen
// lie above it. A native call is always the newest thing its frame does.
void return_past_stale_records(const event& _ev)
{
    if(!is_native(_ev.what)) pop_stale_records(_ev.state, _ev.frame);
}

// Every step from the function filters on, names converted and patterns scanned afresh: the
// path that prints every message its verbosity asks for.
void handle_uncached(const event& _ev, const std::string& _prefix)
{
    auto* _code = get_frame_code_borrowed(_ev.frame);
    if(returns_to_newest_record(_ev))
    {
        if(_ev.settings.values.verbose >= 4) print_trace(_ev, names_of(_code));
        return pop_newest(_ev.state);
    }
    auto _entry = evaluate(_ev, _prefix, _code);
    if(!apply_outcome(_ev, _entry.outcome)) return;
    if(_ev.settings.values.verbose >= 4) print_trace(_ev, *_entry.names);
    if(!is_call(_ev.what)) return return_past_stale_records(_ev);
    push_region(_ev, _code, _entry.names->full, fresh_label(_ev, *_entry.names));
}

// A code object not seen since the settings changed; a label that depends on nothing else is
// interned with it.
code_entry& insert_entry(code_cache& _cache, uint64_t _key, const event& _ev,
                         const std::string& _prefix, PyCodeObject* _code)
{
    auto _entry = evaluate(_ev, _prefix, _code);
    if(_entry.outcome == verdict::accepted && label_is_code_only(_ev.settings.values))
        _entry.label = &intern_label(entry_label(_ev, *_entry.names));
    return _cache.insert(_key, std::move(_entry));
}

// A label with the line but no arguments: one interned text per line of the code object.
const std::string& line_label(const event& _ev, code_entry& _entry)
{
    int  _line = get_frame_lineno(_ev.frame);
    auto _itr  = std::find_if(_entry.line_labels.begin(), _entry.line_labels.end(),
                              [_line](const auto& _item) { return _item.first == _line; });
    if(_itr != _entry.line_labels.end()) return *_itr->second;
    const auto& _label = intern_label(entry_label(_ev, *_entry.names));
    _entry.line_labels.emplace_back(_line, &_label);
    return _label;
}

// The same steps with the outcome looked up once per code object, for every thread under the
// same settings.
void handle_cached(const event& _ev, const std::string& _prefix, code_cache& _cache)
{
    if(returns_to_newest_record(_ev)) return pop_newest(_ev.state);
    auto* _code = get_frame_code_borrowed(_ev.frame);
    auto  _key  = code_key(_code);
    if(_key == 0) return handle_uncached(_ev, _prefix);
    auto* _entry = _cache.find(_key);
    // A scan that raises leaves before the insertion: failures are never cached.
    if(!_entry) _entry = &insert_entry(_cache, _key, _ev, _prefix, _code);
    if(!apply_outcome(_ev, _entry->outcome)) return;
    if(!is_call(_ev.what)) return return_past_stale_records(_ev);

    if(_entry->label)
        push_region(_ev, _code, _entry->names->full, *_entry->label);
    else if(!_ev.settings.values.include_args)
        push_region(_ev, _code, _entry->names->full, line_label(_ev, *_entry));
    else
    {
        // The argument text may change the settings and so free the entry.
        const auto  _names = *_entry->names;
        const auto& _label = fresh_label(_ev, _names);
        push_region(_ev, _code, _names.full, _label);
    }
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
    if(_thread.paused > 0) return;
    if(g_library_paused.load(std::memory_order_relaxed)) return;

    const auto& _settings = thread_settings(_thread);
    if(_thread.disable) return;
    _thread.disable = true;
    reentry_guard _guard{ _thread.disable };

    // Anything but a frame, or no event name, can only come from a direct call: dropped.
    if(!pframe || !PyFrame_Check(pframe) || swhat == nullptr) return;
    auto* _frame = reinterpret_cast<PyFrameObject*>(pframe);

    const auto& _config = _settings.values;
    // Frozen at the first event: later package directories do not move it.
    static const std::string _zorvik_path = _config.base_module_path;

    event _ev{ _thread, _settings, _frame, swhat, what };
    if(_ev.what == event_other)
    {
        if(_config.verbose >= 3) print_ignored("Ignoring what != {CALL,C_CALL,RETURN,C_RETURN}", swhat);
        return;
    }
    if(_thread.ignore_stack_depth > 0)
    {
        if(_config.verbose >= 3)
            PYPROFILE_PRINT("profiler_function", "%s :: %s :: %u", "Ignoring call/return", swhat,
                            static_cast<unsigned>(_thread.ignore_stack_depth));
        update_ignore_stack_depth(_thread, _ev.what);
        return;
    }
    if(_thread.ignore_stack_depth < 0)
        PYPROFILE_PRINT("profiler_function", "WARNING! ignore_stack_depth is < 0 :: %i",
                        _thread.ignore_stack_depth);
    if(!_config.trace_c && is_native(_ev.what))
    {
        if(_config.verbose >= 3) print_ignored("Ignoring C call/return", swhat);
        return;
    }
    // Below verbosity 2 no filter message can print, so a cached outcome is exact.
    if(_config.verbose < 2 && _thread.outcomes)
        handle_cached(_ev, _zorvik_path, *_thread.outcomes);
    else
        handle_uncached(_ev, _zorvik_path);
}
}  // namespace pyzorvik::pyprofile
