/* Annotation record shared with the tracing runtime and the causal-profiling API. */
#ifndef ZORVIK_ANNOTATION_H
#define ZORVIK_ANNOTATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What `value` points to. */
enum
{
    ZORVIK_ANNOTATION_STRING = 1, /* a NUL-terminated text; the pointer is the text */
    ZORVIK_ANNOTATION_INT32  = 7  /* a 32-bit signed integer */
};

typedef struct zorvik_annotation
{
    const char* name;
    uintptr_t   type;
    void*       value;
} zorvik_annotation_t;

#ifdef __cplusplus
}
#endif

#endif /* ZORVIK_ANNOTATION_H */
