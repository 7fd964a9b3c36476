// The text of the names Python hands the profiler: function names, file names, the package's
// file.
#pragma once

#include <Python.h>

#include <string>

namespace pyzorvik::pyprofile
{
// Any str converts, so that no name can fail an event: valid UTF-8 as it is; a lone surrogate
// that stands for an undecodable byte (as os.fsdecode makes them) as that byte again; any other
// surrogate as its backslash escape. Anything but a str is a TypeError.
std::string name_text(PyObject* _str);
}  // namespace pyzorvik::pyprofile
