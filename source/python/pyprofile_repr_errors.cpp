#include "pyprofile_repr_errors.hpp"

#include <frameobject.h>
#include <opcode.h>

#include <csignal>

// References are dropped on the normal path only and no local's address is taken while a repr
// runs: a daemon thread that the interpreter ends at exit leaves through a forced unwind from
// inside a repr, without the interpreter lock (see format_arguments).

namespace pyzorvik::pyprofile
{
PyObject* take_raised_exception()
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* _type  = nullptr;
    PyObject* _value = nullptr;
    PyObject* _trace = nullptr;
    PyErr_Fetch(&_type, &_value, &_trace);
    PyErr_NormalizeException(&_type, &_value, &_trace);
    if(_trace) PyException_SetTraceback(_value, _trace);
    Py_XDECREF(_type);
    Py_XDECREF(_trace);
    return _value;
#endif
}

void restore_raised_exception(PyObject* _exception)
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(_exception);
#else
    PyObject* _type = reinterpret_cast<PyObject*>(Py_TYPE(_exception));
    Py_INCREF(_type);
    PyErr_Restore(_type, _exception, PyException_GetTraceback(_exception));
#endif
}

namespace
{
enum class evidence
{
    from_elsewhere,
    own,
    none,
};

PyTracebackObject* innermost(PyObject* _trace)
{
    auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace);
    while(_tb->tb_next) _tb = _tb->tb_next;
    return _tb;
}

struct instruction
{
    int opcode = -1;
    int oparg  = 0;
};

// The instruction a traceback entry stands on, in the code as compiled.
instruction instruction_of(PyTracebackObject* _tb)
{
    PyCodeObject* _code  = PyFrame_GetCode(_tb->tb_frame);
    PyObject*     _bytes = PyCode_GetCode(_code);
    Py_DECREF(_code);
    instruction _found;
    if(!_bytes)
    {
        PyErr_Clear();
        return _found;
    }
    if(_tb->tb_lasti >= 0 && _tb->tb_lasti + 1 < PyBytes_GET_SIZE(_bytes))
    {
        const auto* _units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(_bytes));
        _found             = { _units[_tb->tb_lasti], _units[_tb->tb_lasti + 1] };
    }
    Py_DECREF(_bytes);
    return _found;
}

// A function's entry and a loop's jump back raise nothing of their own: only the pending work
// the interpreter runs there (signal handlers, an exception sent to the thread). A generator
// resumed after a yield checks too, but a throw into it raises at the same place.
bool stands_where_only_pending_work_raises(const instruction& _at)
{
    constexpr int resume_location = 3;  // the oparg's bits that tell which resume it is
    return _at.opcode == JUMP_BACKWARD || (_at.opcode == RESUME && (_at.oparg & resume_location) == 0);
}

// Raised by a raise statement of new exception while nothing was being handled: the repr's own.
bool raised_by_a_raise_statement(PyObject* _exception, const instruction& _at)
{
    if(_at.opcode != RAISE_VARARGS || _at.oparg == 0) return false;
    PyObject* _context = PyException_GetContext(_exception);
    Py_XDECREF(_context);
    return _context == nullptr;
}

// The code object a signal handler runs: a function's, a method's, or that of what a partial or
// a callable instance calls. Null for a built-in.
PyObject* handler_code(PyObject* _handler, PyObject* _partial_type)
{
    PyObject* _held = nullptr;  // the one reference taken along the way
    PyObject* _code = nullptr;
    Py_INCREF(_handler);
    for(int _depth = 0; _depth < 8 && _handler && !_code; ++_depth)
    {
        PyObject* _next = nullptr;
        if(PyMethod_Check(_handler))
            _next = Py_NewRef(PyMethod_GET_FUNCTION(_handler));
        else if(PyFunction_Check(_handler))
            _code = PyFunction_GET_CODE(_handler);
        else if(_partial_type && PyObject_TypeCheck(_handler, reinterpret_cast<PyTypeObject*>(_partial_type)))
            _next = PyObject_GetAttrString(_handler, "func");
        else if(!PyType_Check(_handler) && PyType_HasFeature(Py_TYPE(_handler), Py_TPFLAGS_HEAPTYPE))
            _next = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(_handler)), "__call__");
        if(!_code)
        {
            Py_XDECREF(_held);
            _held = _handler;
            _handler = _next;
        }
    }
    PyErr_Clear();
    // The code object lives as long as the handler it came from, which the signal module keeps.
    Py_XDECREF(_handler);
    Py_XDECREF(_held);
    return _code;
}

PyObject* attribute_of_module(const char* _module, const char* _name)
{
    PyObject* _mod  = PyImport_ImportModule(_module);
    PyObject* _attr = _mod ? PyObject_GetAttrString(_mod, _name) : nullptr;
    Py_XDECREF(_mod);
    if(!_attr) PyErr_Clear();
    return _attr;
}

bool frame_runs(PyTracebackObject* _tb, PyObject* _code)
{
    PyCodeObject* _frame_code = PyFrame_GetCode(_tb->tb_frame);
    Py_DECREF(_frame_code);
    return reinterpret_cast<PyObject*>(_frame_code) == _code;
}

bool traceback_runs(PyObject* _trace, PyObject* _code)
{
    for(auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace); _tb; _tb = _tb->tb_next)
        if(frame_runs(_tb, _code)) return true;
    return false;
}

// True when the traceback passes through the code of the handler of any signal.
bool passes_a_signal_handler(PyObject* _trace)
{
    PyObject* _getsignal = attribute_of_module("_signal", "getsignal");
    if(!_getsignal) return false;
    PyObject* _partial = attribute_of_module("functools", "partial");
    bool      _found   = false;
    for(int _signum = 1; _signum < NSIG && !_found; ++_signum)
    {
        PyObject* _handler = PyObject_CallFunction(_getsignal, "i", _signum);
        if(!_handler)
        {
            PyErr_Clear();
            continue;
        }
        PyObject* _code = handler_code(_handler, _partial);
        _found          = _code && traceback_runs(_trace, _code);
        Py_DECREF(_handler);
    }
    Py_XDECREF(_partial);
    Py_DECREF(_getsignal);
    return _found;
}

evidence evidence_of(PyObject* _exception)
{
    // Interrupts and exit requests are never a repr's to drop.
    if(!PyObject_TypeCheck(_exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return evidence::from_elsewhere;
    PyObject* _trace = PyException_GetTraceback(_exception);
    if(!_trace || !PyTraceBack_Check(_trace))
    {
        Py_XDECREF(_trace);
        return evidence::none;
    }
    auto _at     = instruction_of(innermost(_trace));
    auto _result = evidence::none;
    if(stands_where_only_pending_work_raises(_at) || passes_a_signal_handler(_trace))
        _result = evidence::from_elsewhere;
    else if(raised_by_a_raise_statement(_exception, _at))
        _result = evidence::own;
    Py_DECREF(_trace);
    return _result;
}

// `_found` with `_exception` added to those from elsewhere: the newest is raised, the one before
// it becomes its context, as the interpreter chains an exception raised while another is handled.
PyObject* with_from_elsewhere(PyObject* _found, PyObject* _exception)
{
    if(!_found) return _exception;
    PyObject* _context = PyException_GetContext(_exception);
    if(_context)
    {
        Py_DECREF(_context);
        Py_DECREF(_found);
    }
    else
        PyException_SetContext(_exception, _found);
    return _exception;
}

// One more call of the repr: null when it succeeds, else the exception it raised.
PyObject* call_again(PyObject* _value)
{
    PyObject* _text = PyObject_Repr(_value);
    if(!_text) return take_raised_exception();
    Py_DECREF(_text);
    return nullptr;
}

// Calls before an exception nothing else decides is taken as from elsewhere.
constexpr int max_repr_calls = 3;
}  // namespace

// What the traceback shows decides first. Otherwise the repr is called again: an exception from
// elsewhere is raised once, the repr's own error again. So an exception that the next call does
// not raise again (it succeeds, or raises one of another type) is from elsewhere, one that it
// does is the repr's own, and the next call's exception is judged the same way.
repr_error settle_repr_error(PyObject* _value)
{
    PyObject* _current   = take_raised_exception();
    PyObject* _elsewhere = nullptr;
    PyObject* _own       = nullptr;
    for(int _calls = 1; _current; ++_calls)
    {
        auto _evidence = evidence_of(_current);
        if(_evidence != evidence::none || _calls == max_repr_calls)
        {
            if(_evidence == evidence::own)
                _own = _current;
            else
                _elsewhere = with_from_elsewhere(_elsewhere, _current);
            break;
        }
        PyObject* _next = call_again(_value);
        if(_next && Py_TYPE(_next) == Py_TYPE(_current))
        {
            _own = _current;
            Py_DECREF(_next);
            break;
        }
        _elsewhere = with_from_elsewhere(_elsewhere, _current);
        _current   = _next;
    }
    if(_elsewhere)
    {
        Py_XDECREF(_own);
        restore_raised_exception(_elsewhere);
        return repr_error::from_elsewhere;
    }
    restore_raised_exception(_own);
    return repr_error::own;
}
}  // namespace pyzorvik::pyprofile
