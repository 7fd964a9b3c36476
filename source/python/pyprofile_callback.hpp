// The interpreter profile callback: filters each call and return and turns the accepted ones
// into region pushes and pops.
#pragma once

#include "pyprofile_events.hpp"

#include <Python.h>

namespace pyzorvik::pyprofile
{
// One profile event: `pframe` is its frame (anything else drops the event), `swhat` its name
// (null drops it) and `what` the code of that name.
void profiler_function(PyObject* pframe, const char* swhat, event_code what);
}  // namespace pyzorvik::pyprofile
