#include "pyprofile.hpp"

namespace pyzorvik::pyprofile
{
pybind11::module_ generate(pybind11::module_& _pymod)
{
    return _pymod.def_submodule("profiler", "Profiling functions");
}
}  // namespace pyzorvik::pyprofile
