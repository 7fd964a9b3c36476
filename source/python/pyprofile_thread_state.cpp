#include "pyprofile_thread_state.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <limits>
#include <memory>
#include <new>

namespace py = pybind11;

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

// The Python thread the system thread's state belongs to, and the last one it saw end (0: none;
// the interpreter numbers its threads from 1). A system thread can run one Python thread after
// another: a native thread that calls into Python again gets a new one each time.
constinit thread_local uint64_t tl_bound = 0;
constinit thread_local uint64_t tl_ended = 0;

constexpr const char* state_capsule_name = "libpyzorvik.profiler thread state";

// Run when the interpreter clears the Python thread's dictionary, as the thread ends: on the
// thread itself with the interpreter lock held, or, at shutdown and in a forked child, on the
// thread that clears every other thread's. Such a thread never runs Python code again, and its
// state is not the clearing thread's to free, so it stays.
void python_thread_ended(PyObject* _capsule)
{
    auto* _state = static_cast<thread_state*>(PyCapsule_GetPointer(_capsule, state_capsule_name));
    if(_state == nullptr || detail::tl_state != _state) return;
    // Events later in the teardown (finalizers of the thread's other values) reach the ended
    // state, not the one being freed.
    tl_ended         = tl_bound;
    detail::tl_state = nullptr;
    // Releasing the records' frames runs their finalizers, whose events reach the ended state.
    drop_records(*_state);
    delete _state;
}

// Frees the state with its Python thread: a value in the thread's dictionary whose release does.
void free_with_python_thread(std::unique_ptr<thread_state>& _state)
{
    auto* _dict = PyThreadState_GetDict();
    if(_dict == nullptr) throw std::bad_alloc{};
    auto* _capsule = PyCapsule_New(_state.get(), state_capsule_name, &python_thread_ended);
    if(_capsule == nullptr) throw py::error_already_set{};
    int _stored = PyDict_SetItemString(_dict, state_capsule_name, _capsule);
    if(_stored != 0) PyCapsule_SetDestructor(_capsule, nullptr);
    Py_DECREF(_capsule);
    if(_stored != 0) throw py::error_already_set{};
}
}  // namespace

namespace detail
{
thread_state* bind_thread()
{
    auto _python_thread = PyThreadState_GetID(PyThreadState_Get());
    if(_python_thread == tl_ended) return &ended_state();
    auto _state = std::make_unique<thread_state>();
    free_with_python_thread(_state);
    tl_bound = _python_thread;
    tl_state = _state.release();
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
