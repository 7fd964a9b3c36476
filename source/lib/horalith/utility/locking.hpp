// Process-wide mutexes keyed by a pair of types, and the spin lock of short critical sections.
#pragma once

#include "horalith/utility/types.hpp"

#include <array>
#include <cstddef>
#include <mutex>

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
}  // namespace hrl::locking
