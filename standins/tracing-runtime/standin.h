/* Test-side controls of the stand-in tracing runtime. */
#ifndef ZORVIK_STANDIN_H
#define ZORVIK_STANDIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Number of calls recorded since load or the last clear. */
size_t zorvik_standin_count(void);
/* The recorded calls as a JSON array; the text stays valid until the next call on this thread. */
const char* zorvik_standin_json(void);
/* Forget every recorded call, and the call trees of the report. */
void zorvik_standin_clear(void);
/* Have every region push (1) and pop (0) call `hook` on the calling thread before it reads its
   arguments, as a runtime that runs code of its own inside a region call would; null removes it. */
void zorvik_standin_on_region(void (*hook)(int is_push));
/* Record region pushes and pops (1, the default) or take them and do nothing else (0), for
   benchmarks that measure the callers' own cost. */
void zorvik_standin_record_regions(int on);
/* From now on finalize leaves the report (when one is asked for) to zorvik_standin_print_report,
   which prints it on `fd`, in this process only, and only while `fd` still refers to the file it
   refers to now (none when it is negative or not open). */
void zorvik_standin_report_at_exit(int fd);
/* Prints the report that finalize left, once; then, when ZORVIK_STANDIN_RECORD_FILE names a file,
   writes the record there as JSON. Does nothing in any process but the one that asked for it. */
void zorvik_standin_print_report(void);
/* Call the registered pause (or resume) callback, on a new native thread when asked.
   Returns 0 when no callback is registered, else 1. */
int zorvik_standin_pause(int on_native_thread);
int zorvik_standin_resume(int on_native_thread);

#ifdef __cplusplus
}
#endif

#endif
