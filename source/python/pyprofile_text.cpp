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
}  // namespace pyzorvik::pyprofile

namespace pyzorvik::pyprofile
{
namespace
{
// References are dropped on the normal path only: a daemon thread that the interpreter ends at
// exit leaves through a forced unwind from inside a repr, without the interpreter lock.
struct owned
{
    PyObject* ptr;
    explicit owned(PyObject* _ptr)
    : ptr{ _ptr }
    {}
    owned(const owned&) = delete;
    owned& operator=(const owned&) = delete;
    void   release() { Py_XDECREF(ptr); }
};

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
    owned _value{ PyObject_GetItem(_locals, _name) };
    if(!_value.ptr) return false;
    owned _repr{ PyObject_Repr(_value.ptr) };
    _value.release();
    if(!_repr.ptr) return false;
    bool _ok = append_utf8(_repr.ptr, _out);
    _repr.release();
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
    auto* _code = PyFrame_GetCode(_frame);
    owned _names{ PyCode_GetVarnames(_code) };
    owned _locals{ _names.ptr ? PyFrame_GetLocals(_frame) : nullptr };
    _out = "(";
    bool _ok = _locals.ptr && append_arguments(_code, _names.ptr, _locals.ptr, _out);
    if(_ok) _out += ')';
    _locals.release();
    _names.release();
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
        owned _handler{ PyObject_CallFunction(_getsignal, "i", _signum) };
        if(!_handler.ptr)
        {
            PyErr_Clear();
            continue;
        }
        bool _found = handler_code(_handler.ptr) == _code;
        _handler.release();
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
    owned _signal{ PyImport_ImportModule("_signal") };
    owned _getsignal{ _signal.ptr ? PyObject_GetAttrString(_signal.ptr, "getsignal") : nullptr };
    _signal.release();
    if(!_getsignal.ptr)
    {
        PyErr_Clear();
        return false;
    }
    bool _found = false;
    for(auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace); !_found && _tb; _tb = _tb->tb_next)
    {
        auto* _code = PyFrame_GetCode(_tb->tb_frame);
        _found      = is_signal_handler_code(_getsignal.ptr, reinterpret_cast<PyObject*>(_code));
        Py_DECREF(_code);
    }
    _getsignal.release();
    return _found;
}

// True when the innermost entry stands on an instruction that raises only through the
// interpreter's check for pending work (a function's entry, a loop's jump back): the exception
// was sent to the thread (PyThreadState_SetAsyncExc) while a repr ran.
bool raised_by_pending_work(PyObject* _trace)
{
    auto* _tb    = innermost(_trace);
    auto* _code  = PyFrame_GetCode(_tb->tb_frame);
    owned _bytes{ PyCode_GetCode(_code) };
    Py_DECREF(_code);
    if(!_bytes.ptr)
    {
        PyErr_Clear();
        return false;
    }
    int _opcode = -1;
    if(_tb->tb_lasti >= 0 && _tb->tb_lasti < PyBytes_GET_SIZE(_bytes.ptr))
        _opcode = static_cast<unsigned char>(PyBytes_AS_STRING(_bytes.ptr)[_tb->tb_lasti]);
    _bytes.release();
    return _opcode == RESUME || _opcode == JUMP_BACKWARD;
}
}  // namespace

bool raised_outside_the_reprs(PyObject* _trace)
{
    if(!_trace || !PyTraceBack_Check(_trace)) return false;
    return raised_by_pending_work(_trace) || passes_signal_handler(_trace);
}
}  // namespace pyzorvik::pyprofile
