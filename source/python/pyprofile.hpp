#pragma once

#include <pybind11/pybind11.h>

namespace pyzorvik::pyprofile
{
// Adds the submodule `profiler` to the module.
pybind11::module_ generate(pybind11::module_& _pymod);
}  // namespace pyzorvik::pyprofile
