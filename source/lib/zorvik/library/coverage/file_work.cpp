#include "zorvik/library/coverage/file_work.hpp"

#include <cereal/cereal.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <pthread.h>

namespace zorvik::coverage
{
namespace
{
using versions_t = cereal::detail::StaticObject<cereal::detail::Versions>;

// Shared by the file work of any number of threads, held whole by a fork or the process exit.
// A thread waiting to hold it keeps new sharers out, so saving without a pause never starves it.
class work_lock
{
public:
    // False when the calling thread holds it whole.
    bool share()
    {
        std::unique_lock<std::mutex> _lock{ m_lock };
        if(held_by_caller()) return false;
        m_changed.wait(_lock, [this] { return !m_held && m_waiting == 0; });
        ++m_sharers;
        return true;
    }

    void unshare()
    {
        std::lock_guard<std::mutex> _lock{ m_lock };
        if(--m_sharers == 0) m_changed.notify_all();
    }

    // False when the calling thread holds it already.
    bool hold()
    {
        std::unique_lock<std::mutex> _lock{ m_lock };
        if(held_by_caller()) return false;
        ++m_waiting;
        m_changed.wait(_lock, [this] { return !m_held && m_sharers == 0; });
        --m_waiting;
        m_held   = true;
        m_holder = std::this_thread::get_id();
        return true;
    }

    void release()
    {
        std::lock_guard<std::mutex> _lock{ m_lock };
        m_held = false;
        m_changed.notify_all();
    }

    // Kept locked across a fork: a thread between taking it and waiting would otherwise leave
    // it locked in the child.
    void lock_inner() { m_lock.lock(); }
    void unlock_inner() { m_lock.unlock(); }

    // A child of fork has only the thread that forked, which held the lock: the threads that
    // waited for it in the parent do not exist there, and would never wake the condition's
    // other waiters.
    void reset_in_child()
    {
        new(&m_changed) std::condition_variable{};
        m_waiting = 0;
        m_held    = false;
        m_lock.unlock();
    }

private:
    bool held_by_caller() const { return m_held && m_holder == std::this_thread::get_id(); }

    std::mutex              m_lock    = {};
    std::condition_variable m_changed = {};
    unsigned                m_sharers = 0;
    unsigned                m_waiting = 0;  // threads waiting to hold it
    bool                    m_held    = false;
    std::thread::id         m_holder  = {};
};

// Holds cereal's class-version lock from the prepare step of a fork to its end.
struct versions_lock
{
    versions_t::LockGuard guard = versions_t::lock();
};

// Never destroyed: threads still saving at exit use it after every exit handler has run. Set
// once, by the first file work.
std::atomic<work_lock*>      g_work         = nullptr;
bool                         g_fork_holds   = false;
std::optional<versions_lock> g_fork_version = {};
// Held by that first set-up and across a fork: a child forked while another thread was setting
// up would otherwise find the set-up begun and never finished.
constinit std::mutex g_setup = {};

// The process's exit waits for the work in progress, and no new work starts on another thread.
void hold_for_exit() { g_work.load()->hold(); }

void prepare_fork()
{
    g_setup.lock();
    auto* _work = g_work.load();
    if(!_work) return;
    g_fork_holds = _work->hold();
    _work->lock_inner();
    g_fork_version.emplace();
}

void parent_after_fork()
{
    if(auto* _work = g_work.load())
    {
        g_fork_version.reset();
        _work->unlock_inner();
        if(g_fork_holds) _work->release();
    }
    g_setup.unlock();
}

void child_after_fork()
{
    if(auto* _work = g_work.load())
    {
        g_fork_version.reset();
        if(g_fork_holds)
            _work->reset_in_child();
        else
            _work->unlock_inner();
    }
    g_setup.unlock();
}

// Registered when the library is loaded, before any thread can begin file work.
[[maybe_unused]] const int g_fork_handlers = ::pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);

work_lock& work()
{
    if(auto* _work = g_work.load()) return *_work;
    std::lock_guard<std::mutex> _lock{ g_setup };
    if(!g_work.load())
    {
        // The class-version table exists before the exit handler is registered, so the handler
        // runs before the table is destroyed.
        (void) versions_t::getInstance();
        g_work.store(new work_lock{});
        std::atexit(hold_for_exit);
    }
    return *g_work.load();
}
}  // namespace

file_work_in_progress::file_work_in_progress()
: m_shared{ work().share() }
{}

file_work_in_progress::~file_work_in_progress()
{
    if(m_shared) work().unshare();
}
}  // namespace zorvik::coverage
