// Process-wide mutexes keyed by a pair of types, and the spin lock of short critical sections.
#pragma once

#include "horalith/utility/types.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <sched.h>

namespace hrl::locking
{
using auto_lock_t = std::unique_lock<std::recursive_mutex>;

// `N` process-wide mutexes per (Tp, ApiT); the index picks one of them.
template <typename Tp, typename ApiT = project::horalith, size_t N = 4,
          typename MutexT = std::recursive_mutex>
MutexT& type_mutex(size_t _index = 0)
{
    static std::array<MutexT, N> _mutexes{};
    return _mutexes[_index % N];
}

// Busy-waiting lock for critical sections of a few instructions; usable as a constant-
// initialised static, so it needs no construction at run time.
struct spin_mutex
{
    constexpr spin_mutex() noexcept = default;

    spin_mutex(const spin_mutex&)            = delete;
    spin_mutex& operator=(const spin_mutex&) = delete;

    void lock()
    {
        while(m_value.test_and_set(std::memory_order_acquire))
            sched_yield();
        m_holds = true;
    }

    void unlock()
    {
        if(m_holds) m_value.clear(std::memory_order_release);
    }

private:
    bool             m_holds = false;
    std::atomic_flag m_value{};
};

struct spin_lock
{
    explicit spin_lock(spin_mutex& _mutex)
    : m_mutex{ _mutex }
    {
        m_mutex.lock();
        m_owns = true;
    }

    ~spin_lock()
    {
        if(m_owns) m_mutex.unlock();
    }

    spin_lock(const spin_lock&)            = delete;
    spin_lock& operator=(const spin_lock&) = delete;

private:
    bool        m_owns = false;
    spin_mutex& m_mutex;
};
}  // namespace hrl::locking
