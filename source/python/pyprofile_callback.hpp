// The interpreter profile callback: filters each call and return and turns the accepted ones
// into region pushes and pops.
#pragma once

#include <pybind11/pybind11.h>

namespace pyzorvik::pyprofile
{
void profiler_function(pybind11::object pframe, const char* swhat, pybind11::object arg);
}  // namespace pyzorvik::pyprofile
