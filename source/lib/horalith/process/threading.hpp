// Small per-thread identifiers 0, 1, 2, ... in order of first use, never reused.
#pragma once

#include "horalith/utility/types.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace hrl::threading
{
namespace internal
{
struct thread_id_manager
{
    // (current offset mode, upward counter, offset counter) -> offset mode wanted
    using callback_t       = bool (*)(bool, long, long);
    using callback_array_t = std::array<std::atomic<callback_t>, 8>;

    explicit thread_id_manager(int64_t _max_threads);

    int64_t           max_threads;
    std::atomic<long> global_counter;
    std::atomic<long> offset_counter;
    std::vector<long> available;
    std::vector<long> offset;
    std::set<long>    reserved;
    callback_array_t  callbacks;
};

struct offset_id
{
    bool is_mutable = true;
    bool is_offset  = false;
};

using id_pair_t = std::pair<long, scope::destructor>;

// The process-wide manager, created on first use and never freed, so that releases running
// late in process exit still find it.
thread_id_manager*& get_manager();

offset_id& offset_this_id();

// A new identifier and the guard that hands it back at thread exit.
id_pair_t get_id(thread_id_manager* _manager, bool _debug);
}  // namespace internal

// After the thread's first call this is one thread-local read.
inline int64_t get_id()
{
    static thread_local internal::id_pair_t _this_id =
        internal::get_id(internal::get_manager(), false);
    return _this_id.first;
}
}  // namespace hrl::threading
