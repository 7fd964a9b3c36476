#include "os_text.hpp"

#include <fmt/format.h>

namespace py = pybind11;

namespace pyzorvik
{
namespace
{
// Puts `_what` in front of the reason of the UnicodeEncodeError being raised.
[[noreturn]] void raise_naming(const char* _what)
{
    py::error_already_set _err;
    if(_err.matches(PyExc_UnicodeEncodeError))
    {
        auto* _exception = _err.value().ptr();
        auto  _reason    = py::reinterpret_steal<py::object>(PyUnicodeEncodeError_GetReason(_exception));
        if(_reason && PyUnicodeEncodeError_SetReason(
                          _exception, fmt::format("{}: {}", _what, py::str(_reason).cast<std::string>()).c_str()) == 0)
            throw _err;
        PyErr_Clear();
    }
    throw _err;
}
}  // namespace

std::string os_text(py::handle _text, const char* _what)
{
    // A path object stands for the text its __fspath__ gives, as os.fsencode takes it; its
    // errors pass through.
    py::object _path;
    if(!PyUnicode_Check(_text.ptr()) && !PyBytes_Check(_text.ptr()) && !PyByteArray_Check(_text.ptr()) &&
       py::hasattr(py::type::handle_of(_text), "__fspath__"))
    {
        _path = py::reinterpret_steal<py::object>(PyOS_FSPath(_text.ptr()));
        if(!_path) throw py::error_already_set();
        _text = _path;
    }
    if(!PyUnicode_Check(_text.ptr())) return _text.cast<std::string>();
    auto _bytes = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(_text.ptr()));
    if(!_bytes) raise_naming(_what);
    return { PyBytes_AS_STRING(_bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(_bytes.ptr())) };
}
}  // namespace pyzorvik
