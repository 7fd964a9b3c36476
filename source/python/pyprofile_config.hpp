// The profiler's settings: one record per thread, the first thread's being process-wide.
#pragma once

#include "pyprofile_patterns.hpp"

#include "zorvik/annotation.h"

#include <array>
#include <cstdint>
#include <string>

namespace pyzorvik::pyprofile
{
using note_t        = zorvik_annotation_t;
using annotations_t = std::array<zorvik_annotation, 6>;

// Patterns every fresh configuration starts with; the callback also consults the function set
// directly to tell the built-in exclusions from the user's.
const strset_t& default_exclude_functions();
const strset_t& default_exclude_filenames();

annotations_t default_annotations();

// What a thread is told to do. What it is doing (its depth, its pending regions) is kept in its
// thread state instead, so that a copy of the settings never carries any of it.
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
    int32_t     verbose            = 0;
    std::string base_module_path   = {};
    strset_t    restrict_functions = {};
    strset_t    restrict_filenames = {};
    strset_t    include_functions  = {};
    strset_t    include_filenames  = {};
    strset_t    exclude_functions  = default_exclude_functions();
    strset_t    exclude_filenames  = default_exclude_filenames();
};

// The calling thread's settings: the process-wide ones for the first thread that asks, a
// snapshot of them for every later thread, taken at its first use.
const config& get_config();

// The same settings, to be changed: made the thread's own first when another thread shares
// them. With `_outcomes_change` the filter outcomes and labels kept for the old settings no
// longer apply to this thread.
config& change_config(bool _outcomes_change = true);

// The calling thread's pause counter (no clamp: unbalanced resumes make it negative).
int64_t& get_paused();
}  // namespace pyzorvik::pyprofile
