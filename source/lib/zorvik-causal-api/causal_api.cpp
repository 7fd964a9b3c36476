#include "zorvik/causal_api.h"

namespace
{
// Zero-initialised: nothing is registered until the runtime says so.
zorvik_causal_callbacks_t _callbacks = {};

// Each marking function sits on the application's hot path: one load (the caller passes the slot
// by value), one test, and a tail call whose result is returned as it is.
inline __attribute__((always_inline)) int invoke(zorvik_causal_region_func_t _func,
                                                 const char*                 _name)
{
    return _func ? _func(_name) : -1;
}

inline __attribute__((always_inline)) int invoke(zorvik_causal_annotated_func_t _func,
                                                 const char*                    _name,
                                                 zorvik_annotation_t*           _annotations,
                                                 size_t                         _annotation_count)
{
    return _func ? _func(_name, _annotations, _annotation_count) : -1;
}
}  // namespace

extern "C" {
int zorvik_causal_begin(const char* name) { return invoke(_callbacks.begin, name); }

int zorvik_causal_end(const char* name) { return invoke(_callbacks.end, name); }

int zorvik_causal_progress(const char* name) { return invoke(_callbacks.progress, name); }

int zorvik_causal_annotated_progress(const char* name, zorvik_annotation_t* annotations,
                                     size_t annotation_count)
{
    return invoke(_callbacks.annotated_progress, name, annotations, annotation_count);
}

void zorvik_causal_register_callbacks(zorvik_causal_callbacks_t callbacks)
{
    _callbacks = callbacks;
}
}
