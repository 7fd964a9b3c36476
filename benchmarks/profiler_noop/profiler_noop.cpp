#include <pybind11/pybind11.h>

namespace
{
void profiler_function(pybind11::object, const char*, pybind11::object) {}
}  // namespace

PYBIND11_MODULE(profiler_noop, _mod)
{
    _mod.def("profiler_function", &profiler_function, "Does nothing");
}
