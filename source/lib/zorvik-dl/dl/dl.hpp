// Entry points of the tracing runtime's loader library that the module calls.
#pragma once

#include "zorvik/annotation.h"

#include <cstddef>
#include <cstdint>

namespace zorvik::dl
{
// Each mode has a fixed int value. `none` sits below zero, and `last` equals the count of modes 0
// to 2, so a valid mode meets 0 <= mode < last.
enum class instrument_mode : int
{
    none           = -1,
    binary_rewrite = 0,
    process_create = 1,
    python_profile = 2,
    last           = 3
};
}  // namespace zorvik::dl

extern "C"
{
    void zorvik_init(const char* mode, bool rewrite, const char* program);
    void zorvik_init_tooling();
    void zorvik_finalize();
    void zorvik_set_mpi(bool use_mpi);
    void zorvik_set_instrumented(int mode);
    void zorvik_external_register_pause_callbacks(void (*pause)(void), void (*resume)(void));
    // Each region call takes a label and `count` of the annotation records from annotation.h.
    int  zorvik_push_category_region_python(const char* label, zorvik_annotation_t* annotations,
                                            size_t count);
    int  zorvik_pop_category_region_python(const char* label, zorvik_annotation_t* annotations,
                                           size_t count);
}
