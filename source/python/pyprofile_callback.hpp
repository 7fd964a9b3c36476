// The interpreter profile callback: filters each call and return and turns the accepted ones
// into region pushes and pops.
#pragma once

#include "pyprofile_filters.hpp"

#include <Python.h>

#include <array>

namespace pyzorvik::pyprofile
{
// The event names the callback handles; every other name is dropped.
struct event_name
{
    const char* text;
    event_code  code;
};

inline constexpr std::array<event_name, 5> handled_events = {
    { { "call", event_call },
      { "return", event_return },
      { "c_call", event_c_call },
      { "c_return", event_c_return },
      { "c_exception", event_c_exception } }
};

// The code of an event name compared as text; event_other for any other name.
event_code map_event(const char* _swhat);

// One profile event: `pframe` is its frame (anything else drops the event), `swhat` its name
// (null drops it) and `what` the code of that name.
void profiler_function(PyObject* pframe, const char* swhat, event_code what);
}  // namespace pyzorvik::pyprofile
