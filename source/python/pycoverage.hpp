#pragma once

#include <pybind11/pybind11.h>

namespace pyzorvik::pycoverage
{
// Adds the submodule `coverage` and the class `summary` to the module.
pybind11::module_ generate(pybind11::module_& _pymod);
}  // namespace pyzorvik::pycoverage
