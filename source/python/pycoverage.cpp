#include "pycoverage.hpp"

namespace pyzorvik::pycoverage
{
pybind11::module_ generate(pybind11::module_& _pymod)
{
    return _pymod.def_submodule("coverage", "Code coverage");
}
}  // namespace pyzorvik::pycoverage
