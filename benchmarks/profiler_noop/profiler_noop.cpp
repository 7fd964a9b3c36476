#include <pybind11/pybind11.h>

namespace
{
void profiler_function(pybind11::object, const char*, pybind11::object) {}

// The same signature as a fast-call built-in of the C API, doing nothing: the floor of any
// profile function installed with sys.setprofile.
PyObject* fastcall_function(PyObject*, PyObject* const*, Py_ssize_t) { Py_RETURN_NONE; }

PyMethodDef fastcall_def = { "fastcall_function",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_function)),
                             METH_FASTCALL, "Does nothing" };
}  // namespace

PYBIND11_MODULE(profiler_noop, _mod)
{
    _mod.def("profiler_function", &profiler_function, "Does nothing");
    _mod.add_object("fastcall_function",
                    pybind11::reinterpret_steal<pybind11::object>(PyCFunction_NewEx(&fastcall_def, nullptr, nullptr)));
}
