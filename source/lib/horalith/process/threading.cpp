/*
 * Numbers threads from a process-wide manager: most count upward from zero, while threads that the
 * registered callbacks pick count downward from the manager's limit. get_id chooses the direction,
 * draws from the matching atomic counter and returns the number with a guard whose release_id
 * files it on the offset or available list, each under its own spin lock.
 */
#include "horalith/process/threading.hpp"

#include "horalith/environment/definition.hpp"
#include "horalith/utility/backtrace.hpp"
#include "horalith/utility/locking.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace hrl::threading::internal
{
namespace
{
constinit locking::spin_mutex _offset_lk{};
constinit locking::spin_mutex _avail_lk{};

// Odd while this thread runs its callbacks, so a get_id made from inside a callback skips them
// instead of recursing.
thread_local int _protect = 0;

[[noreturn]] void throw_immutable_offset(long _global, long _offset, bool _is_offset)
{
    std::ostringstream _msg;
    _msg << "[horalith] callback for threading::get_id() tried to change the offset value "
            "which was already designated as immutable. global_counter: "
         << _global << ", offset_counter: " << _offset
         << ", current offset value: " << std::boolalpha << _is_offset;
    throw std::invalid_argument{ _msg.str() };
}

// Lets the registered callbacks choose whether this thread is numbered from the offset end.
void consult_callbacks(thread_id_manager* _manager, offset_id& _state)
{
    ++_protect;
    // Even again on every way out, so a throwing callback does not silence them for good.
    scope::destructor _unprotect{ []() { ++_protect; } };

    // The counters are read once, so every callback sees the same pair even if other threads draw
    // numbers meanwhile; each callback sees is_offset as left by the callbacks before it.
    const long _global = _manager->global_counter.load();
    const long _offset = _manager->offset_counter.load();
    for(auto& _slot : _manager->callbacks)
    {
        auto _callback = _slot.load();
        if(_callback == nullptr) continue;
        const bool _wanted = _callback(_state.is_offset, _global, _offset);
        if(_wanted == _state.is_offset) continue;
        // After this thread's first number its direction is fixed, so a callback asking to flip it
        // throws instead.
        if(!_state.is_mutable) throw_immutable_offset(_global, _offset, _state.is_offset);
        _state.is_offset = _wanted;
    }
}

void release_id(long _id, offset_id _state)
{
    // Number 0 is never filed; the constructor also seeds reserved with it.
    if(_id == 0) return;
    auto* _manager = get_manager();
    if(_manager == nullptr) return;
    if(_state.is_offset)
    {
        locking::spin_lock _lk{ _offset_lk };
        _manager->offset.push_back(_id);
        return;
    }
    if(_manager->reserved.count(_id) > 0) return;
    locking::spin_lock _lk{ _avail_lk };
    _manager->available.push_back(_id);
}

// Inlined even without optimisation: the printer leaves out only its own frames, so a frame of
// this helper would show up above the assignment.
[[gnu::always_inline]] inline void print_assignment_backtrace(long _id)
{
    const auto _info = "threading::get_id() [id=" + std::to_string(_id) + "]";
    backtrace::print_demangled_native_backtrace<8, 1>(std::cerr, "", _info, " ", false);
}
}  // namespace

// The offset counter starts at the limit and is decremented before use, so with the default 2048
// the first downward number is 2047 while the first upward one is 0.
thread_id_manager::thread_id_manager(int64_t _max_threads)
: max_threads{ _max_threads }
, global_counter{ 0 }
, offset_counter{ _max_threads }
, reserved{ 0 }
{
    for(auto& _slot : callbacks)
        _slot.store(nullptr);
    available.reserve(static_cast<size_t>(max_threads));
    offset.reserve(static_cast<size_t>(max_threads));
}

thread_id_manager*& get_manager()
{
    static thread_id_manager* _manager = new thread_id_manager{ 2048 };
    return _manager;
}

offset_id& offset_this_id()
{
    static thread_local offset_id _state{};
    return _state;
}

id_pair_t get_id(thread_id_manager* _manager, bool _debug)
{
    static const bool debug_threading_get_id =
        hrl::get_env<bool>("ZORVIK_DEBUG_THREADING_GET_ID", false, true);
    _debug = _debug || debug_threading_get_id;

    if(_manager == nullptr) return id_pair_t{ -1, scope::destructor{ []() {} } };

    auto& _state = offset_this_id();
    // The offset numbering starts only once an upward identifier exists.
    if(_state.is_offset && _manager->global_counter.load() == 0) _state = offset_id{};

    if(_manager->global_counter.load() > 0 && _protect % 2 == 0)
        consult_callbacks(_manager, _state);

    const long _id = _state.is_offset ? --_manager->offset_counter : _manager->global_counter++;

    if(_debug) print_assignment_backtrace(_id);

    _state.is_mutable = false;
    // The guard keeps its own copy of the direction, so the release files the number on the list
    // matching the counter it was drawn from.
    return id_pair_t{ _id, scope::destructor{ [_id, _kept = _state]() { release_id(_id, _kept); } } };
}
}  // namespace hrl::threading::internal
