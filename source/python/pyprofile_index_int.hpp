// The argument type of the integer settings: an int, or an object that is an integer index, in
// the range of int32. Numbers that only truncate to an integer (a float, a Decimal, a Fraction)
// do not convert, so assigning one is a TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>

namespace pyzorvik::pyprofile
{
struct index_int32
{
    int32_t value = 0;
    operator int32_t() const { return value; }
};
}  // namespace pyzorvik::pyprofile

namespace pybind11::detail
{
template <>
struct type_caster<pyzorvik::pyprofile::index_int32>
{
    PYBIND11_TYPE_CASTER(pyzorvik::pyprofile::index_int32, const_name("int"));

    bool load(handle _src, bool)
    {
        if(!PyIndex_Check(_src.ptr())) return false;
        auto _index = reinterpret_steal<object>(PyNumber_Index(_src.ptr()));
        if(!_index)
        {
            PyErr_Clear();
            return false;
        }
        int  _overflow = 0;
        auto _number   = PyLong_AsLongLongAndOverflow(_index.ptr(), &_overflow);
        if(_overflow != 0 || _number < std::numeric_limits<int32_t>::min() ||
           _number > std::numeric_limits<int32_t>::max())
            return false;
        value.value = static_cast<int32_t>(_number);
        return true;
    }

    static handle cast(pyzorvik::pyprofile::index_int32 _src, return_value_policy, handle)
    {
        return PyLong_FromLong(_src.value);
    }
};
}  // namespace pybind11::detail
