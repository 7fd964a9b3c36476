#include "pyprofile_text.hpp"

#include <pybind11/pybind11.h>

#include <opcode.h>

#include <csignal>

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

// One "name=repr(value)", with `_prefix` ("", "*" or "**") before the name.
bool append_argument(PyObject* _locals, PyObject* _name, const char* _prefix, std::string& _out)
{
    if(_out.size() > 1) _out += ", ";
    _out += _prefix;
    if(!append_utf8(_name, _out)) return false;
    _out += '=';
    PyObject* _value = PyObject_GetItem(_locals, _name);
    if(!_value) return false;
    PyObject* _repr = PyObject_Repr(_value);
    Py_DECREF(_value);
    if(!_repr) return false;
    bool _ok = append_utf8(_repr, _out);
    Py_DECREF(_repr);
    return _ok;
}

// The arguments in the order of inspect.getargs: positional (positional-only first) and
// keyword-only, then *args, then **kwargs.
bool append_arguments(PyCodeObject* _code, PyObject* _names, PyObject* _locals, std::string& _out)
{
    Py_ssize_t _count = _code->co_argcount + _code->co_kwonlyargcount;
    for(Py_ssize_t i = 0; i < _count; ++i)
        if(!append_argument(_locals, PyTuple_GET_ITEM(_names, i), "", _out)) return false;
    if(_code->co_flags & CO_VARARGS)
        if(!append_argument(_locals, PyTuple_GET_ITEM(_names, _count++), "*", _out)) return false;
    if(_code->co_flags & CO_VARKEYWORDS)
        if(!append_argument(_locals, PyTuple_GET_ITEM(_names, _count), "**", _out)) return false;
    return true;
}
}  // namespace

bool format_arguments(PyFrameObject* _frame, std::string& _out)
{
    PyCodeObject* _code   = PyFrame_GetCode(_frame);
    PyObject*     _names  = PyCode_GetVarnames(_code);
    PyObject*     _locals = _names ? PyFrame_GetLocals(_frame) : nullptr;
    _out                  = "(";
    bool _ok = _locals && append_arguments(_code, _names, _locals, _out);
    if(_ok) _out += ')';
    Py_XDECREF(_locals);
    Py_XDECREF(_names);
    Py_DECREF(_code);
    return _ok;
}

namespace
{
PyObject* handler_code(PyObject* _handler)
{
    if(PyMethod_Check(_handler)) _handler = PyMethod_GET_FUNCTION(_handler);
    return PyFunction_Check(_handler) ? PyFunction_GET_CODE(_handler) : nullptr;
}

bool is_signal_handler_code(PyObject* _getsignal, PyObject* _code)
{
    for(int _signum = 1; _signum < NSIG; ++_signum)
    {
        PyObject* _handler = PyObject_CallFunction(_getsignal, "i", _signum);
        if(!_handler)
        {
            PyErr_Clear();
            continue;
        }
        bool _found = handler_code(_handler) == _code;
        Py_DECREF(_handler);
        if(_found) return true;
    }
    return false;
}

// The innermost entry of a traceback.
PyTracebackObject* innermost(PyObject* _trace)
{
    auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace);
    while(_tb->tb_next) _tb = _tb->tb_next;
    return _tb;
}

// True when the traceback passes through a Python function installed as a signal handler.
bool passes_signal_handler(PyObject* _trace)
{
    PyObject* _signal    = PyImport_ImportModule("_signal");
    PyObject* _getsignal = _signal ? PyObject_GetAttrString(_signal, "getsignal") : nullptr;
    Py_XDECREF(_signal);
    if(!_getsignal)
    {
        PyErr_Clear();
        return false;
    }
    bool _found = false;
    for(auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace); !_found && _tb; _tb = _tb->tb_next)
    {
        auto* _code = PyFrame_GetCode(_tb->tb_frame);
        _found      = is_signal_handler_code(_getsignal, reinterpret_cast<PyObject*>(_code));
        Py_DECREF(_code);
    }
    Py_DECREF(_getsignal);
    return _found;
}

// True when the innermost entry stands on an instruction that raises only through the
// interpreter's check for pending work (a function's entry, a loop's jump back): the exception
// was sent to the thread (PyThreadState_SetAsyncExc) while a repr ran.
bool raised_by_pending_work(PyObject* _trace)
{
    PyTracebackObject* _tb    = innermost(_trace);
    PyCodeObject*      _code  = PyFrame_GetCode(_tb->tb_frame);
    PyObject*          _bytes = PyCode_GetCode(_code);
    Py_DECREF(_code);
    if(!_bytes)
    {
        PyErr_Clear();
        return false;
    }
    int _opcode = -1;
    if(_tb->tb_lasti >= 0 && _tb->tb_lasti < PyBytes_GET_SIZE(_bytes))
        _opcode = static_cast<unsigned char>(PyBytes_AS_STRING(_bytes)[_tb->tb_lasti]);
    Py_DECREF(_bytes);
    return _opcode == RESUME || _opcode == JUMP_BACKWARD;
}
}  // namespace

bool raised_outside_the_reprs(PyObject* _trace)
{
    if(!_trace || !PyTraceBack_Check(_trace)) return false;
    return raised_by_pending_work(_trace) || passes_signal_handler(_trace);
}
}  // namespace pyzorvik::pyprofile
