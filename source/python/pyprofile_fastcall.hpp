// The profile callback as fast-call built-in functions of the C API: the interpreter's three
// arguments reach the callback without an argument tuple, an overload loop, argument casters or
// a copy of the event name. To Python they look as the binding layer's functions did.
#pragma once

#include <pybind11/pybind11.h>

namespace pyzorvik::pyprofile
{
// Makes `_name` of `_scope` the callback, with `_doc` after its signature; also makes the
// nameless function object. Called once, at import.
void bind_profiler_function(pybind11::module_& _scope, const char* _name, const char* _doc);

// The nameless function object of the callback, with only its signature as docstring: one per
// process, alive as long as the process.
pybind11::object nameless_profiler_function();
}  // namespace pyzorvik::pyprofile
