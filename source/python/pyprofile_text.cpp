#include "pyprofile_text.hpp"

#include <pybind11/pybind11.h>

#include "pyprofile_repr_errors.hpp"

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

namespace
{
// References are dropped on the normal path only: a daemon thread that the interpreter ends at
// exit leaves through a forced unwind from inside a repr, without the interpreter lock. The frames
// on the stack during a repr keep plain pointers and take no local's address, so that the
// sanitizer's stack marks of the frames that unwind skips are never left behind.

bool append_utf8(PyObject* _str, std::string& _out)
{
    Py_ssize_t  _size = 0;
    const char* _text = PyUnicode_AsUTF8AndSize(_str, &_size);
    if(_text) _out.append(_text, static_cast<size_t>(_size));
    return _text != nullptr;
}

// The text of `_value`'s repr; only the repr runs Python code, so only its errors can be
// from elsewhere.
argument_text append_repr(PyObject* _value, std::string& _out)
{
    PyObject* _repr = PyObject_Repr(_value);
    if(!_repr)
        return settle_call_error(_value, &PyObject_Repr) == repr_error::own ? argument_text::repr_error
                                                                           : argument_text::from_elsewhere;
    bool _ok = append_utf8(_repr, _out);
    Py_DECREF(_repr);
    return _ok ? argument_text::complete : argument_text::repr_error;
}

// One "name=repr(value)", with `_prefix` ("", "*" or "**") before the name.
argument_text append_argument(PyObject* _locals, PyObject* _name, const char* _prefix, std::string& _out)
{
    if(_out.size() > 1) _out += ", ";
    _out += _prefix;
    if(!append_utf8(_name, _out)) return argument_text::repr_error;
    _out += '=';
    PyObject* _value = PyObject_GetItem(_locals, _name);
    if(!_value) return argument_text::repr_error;
    auto _result = append_repr(_value, _out);
    Py_DECREF(_value);
    return _result;
}

// The arguments in the order of inspect.getargs: positional (positional-only first) and
// keyword-only, then *args, then **kwargs.
argument_text append_arguments(PyCodeObject* _code, PyObject* _names, PyObject* _locals, std::string& _out)
{
    auto       _result = argument_text::complete;
    Py_ssize_t _count  = _code->co_argcount + _code->co_kwonlyargcount;
    for(Py_ssize_t i = 0; i < _count && _result == argument_text::complete; ++i)
        _result = append_argument(_locals, PyTuple_GET_ITEM(_names, i), "", _out);
    if(_result == argument_text::complete && (_code->co_flags & CO_VARARGS))
        _result = append_argument(_locals, PyTuple_GET_ITEM(_names, _count++), "*", _out);
    if(_result == argument_text::complete && (_code->co_flags & CO_VARKEYWORDS))
        _result = append_argument(_locals, PyTuple_GET_ITEM(_names, _count), "**", _out);
    return _result;
}
}  // namespace

argument_text format_arguments(PyFrameObject* _frame, std::string& _out)
{
    PyCodeObject* _code    = PyFrame_GetCode(_frame);
    PyObject*     _names   = PyCode_GetVarnames(_code);
    PyObject*     _locals  = _names ? PyFrame_GetLocals(_frame) : nullptr;
    _out                   = "(";
    auto _result = _locals ? append_arguments(_code, _names, _locals, _out) : argument_text::repr_error;
    if(_result == argument_text::complete) _out += ')';
    Py_XDECREF(_locals);
    Py_XDECREF(_names);
    Py_DECREF(_code);
    return _result;
}

}  // namespace pyzorvik::pyprofile
