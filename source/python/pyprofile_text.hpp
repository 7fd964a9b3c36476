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

// How the argument text of a frame came out. Unless complete, a Python error is set.
enum class argument_text
{
    complete,
    repr_error,      // an error of the reprs' own, or of an argument without a value
    from_elsewhere,  // an exception from elsewhere surfaced in a repr: it must reach the program
};

// The frame's arguments as inspect.formatargvalues(*inspect.getargvalues(frame)) gives them, e.g.
// "(a=1, *args=(2,), **kw={})", built without running `inspect`: the only Python code run is
// the values' own __repr__. A repr that raises, or an argument that has no value (deleted),
// fails the text as `inspect` would fail it.
argument_text format_arguments(PyFrameObject* _frame, std::string& _out);
}  // namespace pyzorvik::pyprofile
