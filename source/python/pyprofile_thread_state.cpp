#include "pyprofile_thread_state.hpp"

#include <atomic>
#include <limits>

namespace pyzorvik::pyprofile
{
const pattern_list& settings_block::patterns(pattern_set _which) const
{
    auto& _compiled = compiled[static_cast<size_t>(_which)];
    if(!_compiled)
    {
        switch(_which)
        {
            case pattern_set::restrict_functions: _compiled = compile_patterns(values.restrict_functions); break;
            case pattern_set::restrict_filenames: _compiled = compile_patterns(values.restrict_filenames); break;
            case pattern_set::include_functions: _compiled = compile_patterns(values.include_functions); break;
            case pattern_set::include_filenames: _compiled = compile_patterns(values.include_filenames); break;
            case pattern_set::exclude_functions: _compiled = compile_patterns(values.exclude_functions); break;
            case pattern_set::exclude_filenames: _compiled = compile_patterns(values.exclude_filenames); break;
        }
    }
    return *_compiled;
}

namespace detail
{
constinit thread_local thread_state* tl_state = nullptr;
}  // namespace detail

namespace
{
std::shared_ptr<code_cache> new_outcomes()
{
    return code_cache_enabled() ? std::make_shared<code_cache>() : nullptr;
}

// The process-wide settings, which the first thread works on. Never freed: late callbacks of
// the first thread may outlive every owner.
std::shared_ptr<settings_block>& process_settings()
{
    static auto* _settings = new std::shared_ptr<settings_block>{ std::make_shared<settings_block>(
        settings_block{ .values = {}, .outcomes = new_outcomes() }) };
    return *_settings;
}

// Bumped by every change of the process-wide settings.
uint64_t process_generation = 0;

// A later thread's snapshot: the process-wide block itself, shared with every thread that took
// it since its last change, unless the snapshot must differ from it; then one copy, shared by
// every thread that starts under the same process-wide settings.
std::shared_ptr<settings_block> snapshot_for_new_thread()
{
    const auto& _main = process_settings();
    // A full path is shown inside the file brackets, so a copy asking for one gets them.
    if(!_main->values.full_filepath || _main->values.include_filename) return _main;
    struct coupled_copy
    {
        uint64_t                        generation = 0;
        std::shared_ptr<settings_block> block;
    };
    // Never freed, as the process-wide settings are not.
    static auto* _coupled = new coupled_copy{};
    if(!_coupled->block || _coupled->generation != process_generation)
    {
        _coupled->block = std::make_shared<settings_block>(
            settings_block{ .values = _main->values, .outcomes = new_outcomes(), .compiled = _main->compiled });
        _coupled->block->values.include_filename = true;
        _coupled->generation                     = process_generation;
    }
    return _coupled->block;
}

std::shared_ptr<settings_block>& settings_holder(thread_state& _state)
{
    return _state.first ? process_settings() : _state.own;
}

void point_at(thread_state& _state, const settings_block& _settings)
{
    _state.settings = &_settings;
    _state.outcomes = _settings.outcomes.get();
}

// What a thread reaches once it has ended: paused far beyond any count of resumes and far from
// overflowing under pauses. Never freed, as threads end up to the process's very end.
thread_state& ended_state()
{
    static auto* _ended = [] {
        auto* _state   = new thread_state{};
        _state->paused = std::numeric_limits<int64_t>::max() / 2;
        return _state;
    }();
    return *_ended;
}

// Frees the thread's state, with its settings and record stack, when the thread ends.
struct thread_owner
{
    thread_state* state = nullptr;
    ~thread_owner()
    {
        detail::tl_state = &ended_state();
        delete state;
    }
};
}  // namespace

namespace detail
{
thread_state* bind_thread()
{
    thread_local thread_owner _owner;
    _owner.state = new thread_state{};
    tl_state     = _owner.state;
    return tl_state;
}

void bind_settings(thread_state& _state)
{
    static std::atomic<unsigned int> _count{ 0 };
    _state.first = &_state != &ended_state() && _count.fetch_add(1, std::memory_order_seq_cst) == 0;
    if(!_state.first) _state.own = snapshot_for_new_thread();
    point_at(_state, *settings_holder(_state));
}
}  // namespace detail

namespace
{
constexpr const char* frame_release_name = "libpyzorvik.records";

// Run as the interpreter clears a thread's state: by the thread itself at its end, or by another
// thread (at exit, in a forked child), whose records are not touched from here.
void drop_records_at_clear(PyObject* _capsule)
{
    auto* _state = static_cast<thread_state*>(PyCapsule_GetPointer(_capsule, frame_release_name));
    if(_state != detail::tl_state) return;
    _state->frames_released_at_clear = false;
    drop_records(*_state);
}
}  // namespace

void release_frames_at_clear(thread_state& _state)
{
    PyObject* _dict = PyThreadState_GetDict();
    if(!_dict) return;
    PyObject* _capsule = PyCapsule_New(&_state, frame_release_name, &drop_records_at_clear);
    if(_capsule && PyDict_SetItemString(_dict, frame_release_name, _capsule) == 0)
        _state.frames_released_at_clear = true;
    else
        PyErr_Clear();  // our own memory error: the frames stay held until their records pop
    Py_XDECREF(_capsule);
}

std::shared_ptr<const settings_block> hold_settings(thread_state& _state)
{
    thread_settings(_state);
    return settings_holder(_state);
}

config& change_config(bool _outcomes_change)
{
    auto& _state = this_thread();
    thread_settings(_state);
    auto& _holder = settings_holder(_state);
    if(_state.first) ++process_generation;
    // Shared with other threads: they keep the settings they took.
    if(_holder.use_count() > 1) _holder = std::make_shared<settings_block>(*_holder);
    if(_outcomes_change)
    {
        _holder->outcomes = new_outcomes();
        _holder->compiled = {};
    }
    point_at(_state, *_holder);
    return _holder->values;
}
}  // namespace pyzorvik::pyprofile
