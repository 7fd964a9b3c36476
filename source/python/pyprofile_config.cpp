/*
 * Holds the default exclusion patterns and annotations that every fresh configuration starts from,
 * and reads the calling thread's settings and pause counter through its thread state.
 */
#include "pyprofile_config.hpp"

#include "pyprofile_thread_state.hpp"

namespace pyzorvik::pyprofile
{
namespace
{
// Built at load, before the module entry runs.
const strset_t default_exclude_functions_value = { "^<.*>$" };
// Excludes file names ending in encoder.py, decoder.py or threading.py (the dot matches any
// character), and any name wholly inside angle brackets.
const strset_t default_exclude_filenames_value = { "(encoder|decoder|threading).py$", "^<.*>$" };
}  // namespace

const strset_t& default_exclude_functions() { return default_exclude_functions_value; }
const strset_t& default_exclude_filenames() { return default_exclude_filenames_value; }

annotations_t default_annotations()
{
    return { { { "file", ZORVIK_ANNOTATION_STRING, nullptr },
               { "line", ZORVIK_ANNOTATION_INT32, nullptr },
               { "lasti", ZORVIK_ANNOTATION_INT32, nullptr },
               { "argcount", ZORVIK_ANNOTATION_INT32, nullptr },
               { "nlocals", ZORVIK_ANNOTATION_INT32, nullptr },
               { "stacksize", ZORVIK_ANNOTATION_INT32, nullptr } } };
}

const config& get_config() { return thread_settings(this_thread()).values; }

int64_t& get_paused() { return this_thread().paused; }
}  // namespace pyzorvik::pyprofile
