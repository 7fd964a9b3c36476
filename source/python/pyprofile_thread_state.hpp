// Everything the profiler keeps for one thread, in one object reached with one thread-local
// access, and the settings that threads share until one of them changes its own.
#pragma once

#include "pyprofile_code_cache.hpp"
#include "pyprofile_config.hpp"
#include "pyprofile_patterns.hpp"
#include "pyprofile_records.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pyzorvik::pyprofile
{
enum class pattern_set : uint8_t
{
    restrict_functions,
    restrict_filenames,
    include_functions,
    include_filenames,
    exclude_functions,
    exclude_filenames,
};

// Settings with what is worked out from them once: every thread holding the same block shares
// its compiled patterns and its outcomes per code object. A block that more than one thread
// holds never changes; a change gives the changing thread a block of its own.
struct settings_block
{
    config values;
    // Null while the cache is off.
    std::shared_ptr<code_cache> outcomes;
    // Compiled at the first scan of each set, as an invalid pattern raises only when scanned.
    mutable std::array<compiled_patterns_t, 6> compiled = {};

    const pattern_list& patterns(pattern_set _which) const;
};

struct thread_state
{
    int64_t paused  = 0;
    bool    disable = false;  // re-entry flag: true while the callback runs on this thread
    // The settings in force and their outcomes (null while the cache is off), bound at the
    // first use; the first thread's are the process-wide ones.
    const settings_block* settings = nullptr;
    code_cache*           outcomes = nullptr;
    bool                  first    = false;
    std::shared_ptr<settings_block> own;  // a later thread's settings

    // What the thread is doing.
    int32_t                 ignore_stack_depth = 0;
    int32_t                 base_stack_depth   = -1;
    int64_t                 depth_tracker      = 0;
    std::vector<pop_action> records;
    // True while the interpreter's state of this thread holds what drops the records, and so
    // releases their frames, when the interpreter clears it (at the thread's end): the thread's
    // own state is freed later, without the interpreter lock.
    bool frames_released_at_clear = false;
    annotations_t           annotations = default_annotations();
    // Labels with argument text, which no other thread shares; the others are process-wide.
    strset_t labels;
};

namespace detail
{
// Null until the thread's first use.
extern constinit thread_local thread_state* tl_state;
thread_state* bind_thread();
void          bind_settings(thread_state& _state);
}  // namespace detail

// The calling thread's state. Once the thread has ended, a shared state that stays paused for
// good, so that an event late in the thread's teardown reaches nothing of it.
inline thread_state& this_thread()
{
    auto* _state = detail::tl_state;
    if(!_state) [[unlikely]]
        _state = detail::bind_thread();
    return *_state;
}

// A reference on the thread's settings, which keeps them alive while Python code run inside an
// event changes them: the thread then gets new ones, and the old may have no other holder.
std::shared_ptr<const settings_block> hold_settings(thread_state& _state);

// Makes the interpreter's state of the calling thread drop `_state`'s records when it is cleared.
// Nothing when it cannot: the frames then stay held until their records pop.
void release_frames_at_clear(thread_state& _state);

// The thread's settings, bound at their first use.
inline const settings_block& thread_settings(thread_state& _state)
{
    if(!_state.settings) [[unlikely]]
        detail::bind_settings(_state);
    return *_state.settings;
}
}  // namespace pyzorvik::pyprofile
