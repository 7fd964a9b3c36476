#include "pyprofile_text.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace pyzorvik::pyprofile
{
namespace
{
// Null, with the Python error set, when the error handler refuses the text.
py::object encode_utf8(PyObject* _str, const char* _errors)
{
    return py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(_str, "utf-8", _errors));
}

std::string bytes_text(const py::object& _bytes)
{
    return { PyBytes_AS_STRING(_bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(_bytes.ptr())) };
}
}  // namespace

std::string name_text(PyObject* _str)
{
    if(!PyUnicode_Check(_str)) throw py::type_error("a name must be a str");
    // The common case reads the UTF-8 text the str keeps.
    Py_ssize_t _size = 0;
    if(const char* _utf8 = PyUnicode_AsUTF8AndSize(_str, &_size))
        return { _utf8, static_cast<size_t>(_size) };
    PyErr_Clear();
    if(auto _bytes = encode_utf8(_str, "surrogateescape")) return bytes_text(_bytes);
    PyErr_Clear();
    // Only running out of memory stops the escape.
    auto _escaped = encode_utf8(_str, "backslashreplace");
    if(!_escaped) throw py::error_already_set();
    return bytes_text(_escaped);
}
}  // namespace pyzorvik::pyprofile
