#include "zorvik/library/coverage/save_guard.hpp"

#include <cereal/cereal.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>

#include <pthread.h>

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

// Set once, before either handler below is registered.
std::atomic<saves*> g_saves{ nullptr };

void wait_for_saves_at_exit();
void forget_saves_of_parent();

saves& state()
{
    // Never destroyed: threads still saving at exit use it after every exit handler has run.
    // The class-version table exists before the handler is registered, so the handler runs
    // before the table is destroyed.
    static saves* _state = [] {
        (void) cereal::detail::StaticObject<cereal::detail::Versions>::getInstance();
        auto* _new = new saves{};
        g_saves.store(_new);
        std::atexit(wait_for_saves_at_exit);
        ::pthread_atfork(nullptr, nullptr, forget_saves_of_parent);
        return _new;
    }();
    return *_state;
}

void wait_for_saves_at_exit()
{
    auto&                        _saves = *g_saves.load();
    std::unique_lock<std::mutex> _lock{ _saves.lock };
    _saves.exiting = true;
    _saves.changed.wait(_lock, [&] { return _saves.active == 0; });
}

// A child of fork has only the thread that forked: the saves of the parent's other threads never
// end there, and their lock may be held for good.
void forget_saves_of_parent() { new(g_saves.load()) saves{}; }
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
