// The text of the names Python hands the profiler: function names, file names, the package's
// file; and the argument text of a frame.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

namespace pyzorvik::pyprofile
{
// Any str converts, so that no name can fail an event: valid UTF-8 as it is; a lone surrogate
// that stands for an undecodable byte (as os.fsdecode makes them) as that byte again; any other
// surrogate as its backslash escape. Anything but a str is a TypeError.
std::string name_text(PyObject* _str);
}  // namespace pyzorvik::pyprofile

namespace pyzorvik::pyprofile
{
// The frame's arguments as inspect.formatargvalues(*inspect.getargvalues(frame)) gives them, e.g.
// "(a=1, *args=(2,), **kw={})", built without running `inspect`: the only Python code run is
// the values' own __repr__. False, with the Python error set, when a value's repr raises or an
// argument has no value (deleted), as `inspect` would raise.
bool format_arguments(PyFrameObject* _frame, std::string& _out);

// True when the traceback `_trace` passes through a Python function installed as a signal
// handler: the exception came from that handler, not from the code it interrupted.
bool raised_in_signal_handler(PyObject* _trace);
}  // namespace pyzorvik::pyprofile
