#include "pyprofile_config.hpp"

#include <atomic>
#include <limits>

namespace pyzorvik::pyprofile
{
namespace
{
// Built at load, before the module entry runs.
const strset_t default_exclude_functions_value = { "^<.*>$" };
const strset_t default_exclude_filenames_value = { "(encoder|decoder|threading).py$", "^<.*>$" };

config* copy_for_new_thread(const config& _main)
{
    // Only what is named is copied; the record stack and the depths start afresh.
    auto* _tmp = new config{ .is_running         = _main.is_running,
                             .trace_c            = _main.trace_c,
                             .include_internal   = _main.include_internal,
                             .include_args       = _main.include_args,
                             .include_line       = _main.include_line,
                             .include_filename   = _main.include_filename,
                             .full_filepath      = _main.full_filepath,
                             .annotate_trace     = _main.annotate_trace,
                             .verbose            = _main.verbose,
                             .base_module_path   = _main.base_module_path,
                             .restrict_functions = _main.restrict_functions,
                             .restrict_filenames = _main.restrict_filenames,
                             .include_functions  = _main.include_functions,
                             .include_filenames  = _main.include_filenames,
                             .exclude_functions  = _main.exclude_functions,
                             .exclude_filenames  = _main.exclude_filenames,
                             .annotations        = _main.annotations };
    // A full path is shown inside the file brackets, so a copy asking for one gets them.
    if(_tmp->full_filepath && !_tmp->include_filename) _tmp->include_filename = true;
    return _tmp;
}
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

namespace
{
// Plain pointers, so that they stay readable while the thread's other objects are destroyed.
thread_local config* tl_instance = nullptr;
thread_local bool    tl_ended    = false;

// Frees a later thread's copy, with its patterns and record stack, when the thread ends.
struct thread_copy
{
    config* instance = nullptr;
    ~thread_copy()
    {
        end_thread_profiling();
        tl_instance = nullptr;
        tl_ended    = true;
        delete instance;
    }
};

config& process_instance()
{
    // Never freed: late callbacks of the first thread may outlive every owner.
    static config* _instance = new config{};
    return *_instance;
}

[[gnu::cold]] config* bind_thread_instance()
{
    static std::atomic<unsigned int> _count{ 0 };
    if(_count.fetch_add(1, std::memory_order_seq_cst) == 0) return &process_instance();
    // Asked again after its teardown: nothing is left that could free this copy.
    if(tl_ended) return copy_for_new_thread(process_instance());
    thread_local thread_copy _owner;
    _owner.instance = copy_for_new_thread(process_instance());
    return _owner.instance;
}
}  // namespace

config& get_config()
{
    if(!tl_instance) tl_instance = bind_thread_instance();
    return *tl_instance;
}

int64_t& get_paused()
{
    thread_local int64_t _paused = 0;
    return _paused;
}

void end_thread_profiling()
{
    // Far beyond any count of resumes, and far from overflowing under pauses.
    get_paused() = std::numeric_limits<int64_t>::max() / 2;
}
}  // namespace pyzorvik::pyprofile
