// The record stack: one pending pop action per region pushed and not yet popped.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pyzorvik::pyprofile
{
struct config;

// The annotation values of one push, kept so that its pop passes the same ones.
struct annotation_copy
{
    std::string            file;
    std::array<int32_t, 5> ints = {};  // line, lasti, argcount, nlocals, stacksize
};

// Closes the region its push opened. Small and allocation-free unless annotated.
struct pop_action
{
    const std::string*             label = nullptr;
    std::optional<annotation_copy> notes = {};

    void operator()() const;
};

// Fills the annotations when asked, appends the pop action, then opens the region. An empty
// label opens no region; its pop action, run at the return, closes none.
// `_full` is the code object's file name, as the filters converted it.
void profiler_call(config& _config, PyFrameObject* _frame, PyCodeObject* _code,
                   const std::string& _full, const std::string& _label, bool _annotate);

// Runs and removes the newest pop action, if any.
void profiler_return(config& _config);
}  // namespace pyzorvik::pyprofile
