/* Marks for causal profiling: an application names the begin and end of its regions and the
 * progress points it reaches; a causal-profiling runtime registers the callbacks that receive
 * them. Every marking function returns -1 when no callback is registered for its kind of mark,
 * else the callback's own result. */
#ifndef ZORVIK_CAUSAL_API_H
#define ZORVIK_CAUSAL_API_H

#include <stddef.h>

#include "zorvik/annotation.h"

#if defined(__GNUC__)
#    define ZORVIK_CAUSAL_PUBLIC __attribute__((visibility("default")))
#else
#    define ZORVIK_CAUSAL_PUBLIC
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*zorvik_causal_region_func_t)(const char* name);
typedef int (*zorvik_causal_annotated_func_t)(const char* name, zorvik_annotation_t* annotations,
                                              size_t annotation_count);

/* A null field means no callback for that kind of mark. */
typedef struct zorvik_causal_callbacks
{
    zorvik_causal_region_func_t    begin;
    zorvik_causal_region_func_t    end;
    zorvik_causal_region_func_t    progress;
    zorvik_causal_annotated_func_t annotated_progress;
} zorvik_causal_callbacks_t;

ZORVIK_CAUSAL_PUBLIC int zorvik_causal_begin(const char* name);
ZORVIK_CAUSAL_PUBLIC int zorvik_causal_end(const char* name);
ZORVIK_CAUSAL_PUBLIC int zorvik_causal_progress(const char* name);
ZORVIK_CAUSAL_PUBLIC int zorvik_causal_annotated_progress(const char* name,
                                                          zorvik_annotation_t* annotations,
                                                          size_t annotation_count);

/* Replaces all four callbacks at once; a null field clears its slot. Not safe while other
 * threads make marks: the runtime registers before those threads start marking. */
ZORVIK_CAUSAL_PUBLIC void zorvik_causal_register_callbacks(zorvik_causal_callbacks_t callbacks);

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_CAUSAL_API_H */
