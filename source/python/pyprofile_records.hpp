// The record stack: one pending pop action per region pushed and not yet popped.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pyzorvik::pyprofile
{
struct thread_state;

// The annotation values of one push, kept so that its pop passes the same ones.
struct annotation_copy
{
    std::string            file;
    std::array<int32_t, 5> ints = {};  // line, lasti, argcount, nlocals, stacksize
};

// Closes the region its push opened. Small and allocation-free unless annotated. It holds a
// reference to the frame whose event pushed it, so that only that frame's return pops it: a frame
// whose return went unseen stays alive with its record, and no later frame can take its address.
// The reference is released by pop_newest and drop_records only; the state's end with its Python
// thread drops the records first.
struct pop_action
{
    const std::string*             label  = nullptr;
    PyObject*                      frame  = nullptr;
    bool                           native = false;  // pushed by a native call of the frame
    std::optional<annotation_copy> notes  = {};
};

// Fills the annotations when asked, appends the pop action, then opens the region. An empty
// label opens no region; its pop action, run at the return, closes none.
// `_full` is the code object's file name, as the filters converted it.
void profiler_call(thread_state& _state, PyFrameObject* _frame, bool _native, PyCodeObject* _code,
                   const std::string& _full, const std::string& _label, bool _annotate);

// True when the newest pending pop action is the frame's: that of its newest native call for a
// native return, else that of its own call.
inline bool is_newest_record(const std::vector<pop_action>& _records, const PyFrameObject* _frame,
                             bool _native)
{
    return !_records.empty() && _records.back().frame == reinterpret_cast<const PyObject*>(_frame) &&
           _records.back().native == _native;
}

// Runs and removes the newest pop action.
void pop_newest(thread_state& _state);

// Runs and removes the frame's pending pop action, found below the newest, after those pushed
// above it, whose frames returned unseen (while the hook was away): regions close in the order
// they nest. Nothing when the frame has none.
void pop_stale_records(thread_state& _state, PyFrameObject* _frame);

// Drops every pending pop action without running it, so that its region is never closed, and
// releases the frames they held.
void drop_records(thread_state& _state);
}  // namespace pyzorvik::pyprofile
