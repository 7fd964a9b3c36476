// The profiler's configuration: one record per thread, the first thread's being process-wide.
#pragma once

#include "pyprofile_patterns.hpp"
#include "pyprofile_records.hpp"

#include "zorvik/annotation.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace pyzorvik::pyprofile
{
using note_t        = zorvik_annotation_t;
using annotations_t = std::array<zorvik_annotation, 6>;

// Patterns every fresh configuration starts with; the callback also consults the function set
// directly to tell the built-in exclusions from the user's.
const strset_t& default_exclude_functions();
const strset_t& default_exclude_filenames();

annotations_t default_annotations();

struct config
{
    bool        is_running         = false;
    bool        trace_c            = false;
    bool        include_internal   = false;
    bool        include_args       = false;
    bool        include_line       = false;
    bool        include_filename   = false;
    bool        full_filepath      = false;
    bool        annotate_trace     = false;
    int32_t     ignore_stack_depth = 0;
    int32_t     base_stack_depth   = -1;
    int32_t     verbose            = 0;
    int64_t     depth_tracker      = 0;
    std::string base_module_path   = {};
    strset_t    restrict_functions = {};
    strset_t    restrict_filenames = {};
    strset_t    include_functions  = {};
    strset_t    include_filenames  = {};
    strset_t    exclude_functions  = default_exclude_functions();
    strset_t    exclude_filenames  = default_exclude_filenames();
    std::vector<pop_action> records = {};
    annotations_t           annotations = default_annotations();
};

// The calling thread's configuration: the process-wide one for the first thread that asks,
// a snapshot copy of it for every later thread, destroyed when that thread ends.
config& get_config();

// The calling thread's pause counter (no clamp: unbalanced resumes make it negative).
int64_t& get_paused();

// Called by what a thread owns as it is destroyed at the thread's end: the thread stays paused
// for good, so that an event later in its teardown reaches none of it.
void end_thread_profiling();
}  // namespace pyzorvik::pyprofile
