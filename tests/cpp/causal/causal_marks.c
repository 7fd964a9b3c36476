/* Drives the marking interface from C, so the public header is proven usable from C. The steps
 * run in order in one process: the first ones must see the library as it was loaded. */
#include "zorvik/causal_api.h"

#include <stdint.h>
#include <stdio.h>

/* Tallies for the summary line; main's exit status is 1 as soon as any check fails. */
static int passed;
static int failed;

/* Both sides go through intptr_t, so pointers and integers compare with the same macro and print
   as numbers. */
#define CHECK_EQ(actual, expected)                                                               \
    check_eq((long long) (intptr_t) (actual), (long long) (intptr_t) (expected), #actual,       \
             __LINE__)

static void check_eq(long long actual, long long expected, const char* what, int line)
{
    if(actual == expected)
    {
        ++passed;
        return;
    }
    ++failed;
    fprintf(stderr, "line %d: %s is %lld, expected %lld\n", line, what, actual, expected);
}

/* What the last callback received. */
static struct
{
    const char*          name;
    zorvik_annotation_t* annotations;
    size_t               count;
    int                  calls;
} seen;

/* Fills each field with 1, a value no callback here passes, so a later check shows whether the
   callback really stored what it got, including a null name or a null list. */
static void forget(void)
{
    seen.name        = (const char*) 1;
    seen.annotations = (zorvik_annotation_t*) 1;
    seen.count       = 1;
    seen.calls       = 0;
}

static int remember_name(const char* name)
{
    seen.name = name;
    ++seen.calls;
    return 0;
}

/* Each callback returns its own offset, so the result shows which one ran and that the library
   passes its return value through. */
static int begin_seven(const char* name) { return remember_name(name) + 7; }
static int end_eight(const char* name) { return remember_name(name) + 8; }
static int progress_minus_one(const char* name) { return remember_name(name) - 1; }

static int annotated_ten(const char* name, zorvik_annotation_t* annotations, size_t count)
{
    seen.annotations = annotations;
    seen.count       = count;
    return remember_name(name) + 10;
}

/* Registering this record clears every slot, which brings back the state the library had when it
   was loaded. */
static const zorvik_causal_callbacks_t no_callbacks = { NULL, NULL, NULL, NULL };

/* Each check runs with an ordinary name, an empty one and a null one, so forwarding does not
   depend on the name's contents. */
static const char* const names[] = { "region", "", NULL };
#define NAME_COUNT (sizeof(names) / sizeof(names[0]))

/* With no slot set, every entry returns -1 for every name, whether or not annotations are passed. */
static void expect_nothing_registered(void)
{
    zorvik_annotation_t annotation = { "n", ZORVIK_ANNOTATION_STRING, (void*) "v" };
    for(size_t i = 0; i < NAME_COUNT; ++i)
    {
        CHECK_EQ(zorvik_causal_begin(names[i]), -1);
        CHECK_EQ(zorvik_causal_end(names[i]), -1);
        CHECK_EQ(zorvik_causal_progress(names[i]), -1);
        CHECK_EQ(zorvik_causal_annotated_progress(names[i], NULL, 0), -1);
        CHECK_EQ(zorvik_causal_annotated_progress(names[i], &annotation, 1), -1);
    }
}

static void expect_only_begin_forwards(void)
{
    zorvik_causal_callbacks_t callbacks = { begin_seven, NULL, NULL, NULL };
    zorvik_causal_register_callbacks(callbacks);
    for(size_t i = 0; i < NAME_COUNT; ++i)
    {
        forget();
        CHECK_EQ(zorvik_causal_begin(names[i]), 7);
        CHECK_EQ(seen.name, names[i]);
        CHECK_EQ(zorvik_causal_end(names[i]), -1);
        CHECK_EQ(zorvik_causal_progress(names[i]), -1);
        CHECK_EQ(zorvik_causal_annotated_progress(names[i], NULL, 0), -1);
        /* Exactly one call per round proves that the entries without a callback did not reach
           begin_seven. */
        CHECK_EQ(seen.calls, 1);
    }
}

/* A new record replaces the old one whole: a null slot clears what was there. */
static void expect_whole_record_replaced(void)
{
    zorvik_causal_callbacks_t callbacks = { NULL, end_eight, NULL, NULL };
    zorvik_causal_register_callbacks(callbacks);
    forget();
    /* The earlier begin callback is gone, and with it nothing is called at all. */
    CHECK_EQ(zorvik_causal_begin("region"), -1);
    CHECK_EQ(seen.calls, 0);
    CHECK_EQ(zorvik_causal_end("region"), 8);
    CHECK_EQ(seen.calls, 1);
}

/* A callback's own -1 looks the same as no callback. */
static void expect_callback_minus_one_passed_on(void)
{
    zorvik_causal_callbacks_t callbacks = { NULL, NULL, progress_minus_one, NULL };
    zorvik_causal_register_callbacks(callbacks);
    forget();
    CHECK_EQ(zorvik_causal_progress("point"), -1);
    CHECK_EQ(seen.calls, 1);
    /* The begin slot is null in this record, so begin returns -1 here. */
    CHECK_EQ(zorvik_causal_begin("point"), -1);
}

static void expect_annotated_arguments_untouched(void)
{
    zorvik_causal_callbacks_t callbacks = { NULL, NULL, NULL, annotated_ten };
    zorvik_causal_register_callbacks(callbacks);

    int32_t             depth          = 3;
    zorvik_annotation_t annotations[2] = { { "file", ZORVIK_ANNOTATION_STRING, (void*) "a.py" },
                                           { "depth", ZORVIK_ANNOTATION_INT32, &depth } };
    const struct
    {
        const char*          name;
        zorvik_annotation_t* annotations;
        size_t               count;
    } cases[] = {
        { "point", annotations, 2 },
        { "point", NULL, 0 },
        { NULL, annotations, 1 },
        /* counts are not checked against anything */
        { "point", annotations, SIZE_MAX },
    };
    for(size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    {
        forget();
        CHECK_EQ(zorvik_causal_annotated_progress(cases[i].name, cases[i].annotations,
                                                  cases[i].count),
                 10);
        CHECK_EQ(seen.name, cases[i].name);
        CHECK_EQ(seen.annotations, cases[i].annotations);
        /* Compared as size_t first, so the SIZE_MAX case is checked without passing it through the
           intptr_t cast. */
        CHECK_EQ(seen.count == cases[i].count, 1);
    }
    /* Only the annotated slot is set, so plain progress does not fall back on it and gives -1. */
    CHECK_EQ(zorvik_causal_progress("point"), -1);
}

static void expect_all_four_forward(void)
{
    zorvik_causal_callbacks_t callbacks = { begin_seven, end_eight, progress_minus_one,
                                            annotated_ten };
    zorvik_causal_register_callbacks(callbacks);
    forget();
    CHECK_EQ(zorvik_causal_begin("r"), 7);
    CHECK_EQ(zorvik_causal_end("r"), 8);
    CHECK_EQ(zorvik_causal_progress("r"), -1);
    CHECK_EQ(zorvik_causal_annotated_progress("r", NULL, 0), 10);
    /* One call per entry: none of the four marks calls a callback other than its own. */
    CHECK_EQ(seen.calls, 4);
}

/* The steps share one callback record, so each one depends on what the one before it registered. */
int main(void)
{
    expect_nothing_registered();
    expect_only_begin_forwards();
    expect_whole_record_replaced();
    expect_callback_minus_one_passed_on();
    expect_annotated_arguments_untouched();
    expect_all_four_forward();

    /* Four nulls bring back the state at load. */
    zorvik_causal_register_callbacks(no_callbacks);
    forget();
    expect_nothing_registered();
    /* After the reset no callback runs, so the count that forget cleared stays at zero. */
    CHECK_EQ(seen.calls, 0);

    printf("causal: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
