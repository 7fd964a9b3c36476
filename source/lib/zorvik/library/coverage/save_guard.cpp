#include "zorvik/library/coverage/save_guard.hpp"

#include <cereal/cereal.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace zorvik::coverage
{
namespace
{
struct saves
{
    std::mutex              lock    = {};
    std::condition_variable changed = {};
    unsigned                active  = 0;
    bool                    exiting = false;
};

void wait_for_saves_at_exit();

saves& state()
{
    // Never destroyed: threads still saving at exit use it after every exit handler has run.
    // The class-version table exists before the handler is registered, so the handler runs
    // before the table is destroyed.
    static saves* _state = [] {
        (void) cereal::detail::StaticObject<cereal::detail::Versions>::getInstance();
        auto* _new = new saves{};
        std::atexit(wait_for_saves_at_exit);
        return _new;
    }();
    return *_state;
}

void wait_for_saves_at_exit()
{
    auto&                        _saves = state();
    std::unique_lock<std::mutex> _lock{ _saves.lock };
    _saves.exiting = true;
    _saves.changed.wait(_lock, [&] { return _saves.active == 0; });
}
}  // namespace

save_in_progress::save_in_progress()
{
    auto&                        _saves = state();
    std::unique_lock<std::mutex> _lock{ _saves.lock };
    // the process is ending: what this save would use may already be gone
    _saves.changed.wait(_lock, [&] { return !_saves.exiting; });
    ++_saves.active;
}

save_in_progress::~save_in_progress()
{
    auto&                       _saves = state();
    std::lock_guard<std::mutex> _lock{ _saves.lock };
    if(--_saves.active == 0) _saves.changed.notify_all();
}
}  // namespace zorvik::coverage
