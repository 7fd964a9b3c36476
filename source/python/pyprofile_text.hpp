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

// The frame's arguments as inspect.formatargvalues(*inspect.getargvalues(frame)) gives them, e.g.
// "(a=1, *args=(2,), **kw={})", built without running `inspect`: the only Python code run is
// the values' own __repr__. False, with the Python error set, when a value's repr raises or an
// argument has no value (deleted), as `inspect` would raise.
bool format_arguments(PyFrameObject* _frame, std::string& _out);

// True when the exception whose traceback is `_trace` did not come from the reprs' own code: a
// Python signal handler raised it, or it was sent to the thread and raised where the interpreter
// checks for pending work (a function's entry, a loop's jump back). A sent exception raised
// after a native call returned inside a repr cannot be told from that call's own error.
bool raised_outside_the_reprs(PyObject* _trace);
}  // namespace pyzorvik::pyprofile
