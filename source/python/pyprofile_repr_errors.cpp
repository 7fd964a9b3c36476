#include "pyprofile_repr_errors.hpp"

#include <frameobject.h>
#include <opcode.h>

// The judgement runs no Python code and imports nothing: an interrupt landing in code of its own
// could only be cleared with that code's errors. The errors it clears are those of its own calls
// of the C interface, raised while the indicator is empty.
//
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

PyObject* chain_exceptions(PyObject* _newer, PyObject* _older)
{
    // The chain is walked to its end, with a slower walker to stop at a cycle (only made by
    // hand): there the older one becomes the newer's context instead.
    PyObject* _end    = _newer;
    PyObject* _slow   = _newer;
    bool      _toggle = false;
    for(;;)
    {
        if(_end == _older)
        {
            Py_DECREF(_older);
            return _newer;
        }
        PyObject* _context = PyException_GetContext(_end);
        if(!_context) break;
        Py_DECREF(_context);  // held by `_end`
        _end = _context;
        if(_toggle)
        {
            PyObject* _next = PyException_GetContext(_slow);
            Py_DECREF(_next);
            _slow = _next;
        }
        _toggle = !_toggle;
        if(_end == _slow)
        {
            _end = _newer;
            break;
        }
    }
    PyException_SetContext(_end, _older);
    return _newer;
}

namespace
{
enum class whose
{
    elsewhere,
    own,
    undecided,  // the repr is called once more
};

struct instruction
{
    int opcode   = -1;
    int oparg    = 0;
    int previous = -1;  // the opcode before it
};

// The instruction a traceback entry stands on, in the code as compiled. A frame that called a
// Python function can stand on the cache entries that follow its call.
instruction instruction_of(PyTracebackObject* _tb)
{
    PyCodeObject* _code  = PyFrame_GetCode(_tb->tb_frame);
    PyObject*     _bytes = PyCode_GetCode(_code);
    Py_DECREF(_code);
    instruction _found;
    if(!_bytes)
    {
        PyErr_Clear();  // out of memory: undecided
        return _found;
    }
    const auto* _units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(_bytes));
    Py_ssize_t  _at    = _tb->tb_lasti;
    if(_at >= 0 && _at % 2 == 0 && _at + 1 < PyBytes_GET_SIZE(_bytes))
    {
        while(_at > 0 && _units[_at] == CACHE) _at -= 2;
        _found = { _units[_at], _units[_at + 1], _at > 0 ? _units[_at - 2] : -1 };
    }
    Py_DECREF(_bytes);
    return _found;
}

constexpr int resume_kind = 3;  // the oparg's bits that tell a function's start from a resume

// A function's entry and a loop's jump back raise nothing of their own: only the pending work
// the interpreter runs there (signal handlers, an exception sent to the thread).
bool only_pending_work_raises_at(const instruction& _at)
{
    return (_at.opcode == RESUME && (_at.oparg & resume_kind) == 0) || _at.opcode == JUMP_BACKWARD;
}

// The end of a call into native code: that code's own error, or pending work run after it. An
// f-string's conversion calls repr, str or format, which run pending signal handlers first.
bool ends_a_native_call(const instruction& _at)
{
    switch(_at.opcode)
    {
        case CALL:
        case CALL_FUNCTION_EX:
#ifdef PRECALL
        case PRECALL:
#endif
#ifdef CALL_KW
        case CALL_KW:
#endif
#ifdef FORMAT_VALUE
        case FORMAT_VALUE:
#endif
#ifdef CONVERT_VALUE
        case CONVERT_VALUE:
        case FORMAT_SIMPLE:
        case FORMAT_WITH_SPEC:
#endif
            return true;
        default: return false;
    }
}

// Where a generator or coroutine resumes, and so where a throw into it lands: after a yield (a
// delegating frame resumes at its jump back to the delegation), or at its very start.
bool is_resume_point(const instruction& _at)
{
    return (_at.opcode == RESUME && (_at.oparg & resume_kind) != 0) || _at.opcode == YIELD_VALUE ||
           _at.opcode == JUMP_BACKWARD_NO_INTERRUPT || _at.opcode == RETURN_GENERATOR ||
           (_at.opcode == POP_TOP && _at.previous == RETURN_GENERATOR);
}

// The value of a local of a function's frame, or null.
PyObject* local_value(PyObject* _locals, PyObject* _name)
{
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* _value = nullptr;
    if(PyMapping_GetOptionalItem(_locals, _name, &_value) < 0) PyErr_Clear();
    return _value;
#else
    PyObject* _value = PyDict_GetItemWithError(_locals, _name);
    if(!_value && PyErr_Occurred()) PyErr_Clear();
    Py_XINCREF(_value);
    return _value;
#endif
}

bool holds(PyObject* _value, PyObject* _wanted)
{
    if(_value == _wanted) return true;
    if(!PyTuple_Check(_value)) return false;
    for(Py_ssize_t i = 0; i < PyTuple_GET_SIZE(_value); ++i)
        if(PyTuple_GET_ITEM(_value, i) == _wanted) return true;
    return false;
}

// True when one of the arguments `_frame` was called with, or an item of its *args, is `_wanted`.
bool has_argument(PyFrameObject* _frame, PyObject* _wanted)
{
    PyCodeObject* _code    = PyFrame_GetCode(_frame);
    Py_ssize_t    _count   = _code->co_argcount + _code->co_kwonlyargcount;
    Py_ssize_t    _varargs = (_code->co_flags & CO_VARARGS) ? 1 : 0;
    bool          _found   = false;
    if(_count + _varargs > 0 && (_code->co_flags & CO_OPTIMIZED))
    {
        PyObject* _names  = PyCode_GetVarnames(_code);
        PyObject* _locals = _names ? PyFrame_GetLocals(_frame) : nullptr;
#if PY_VERSION_HEX < 0x030D0000
        if(_locals && !PyDict_Check(_locals)) Py_CLEAR(_locals);
#endif
        for(Py_ssize_t i = 0; _locals && i < _count + _varargs && !_found; ++i)
        {
            PyObject* _value = local_value(_locals, PyTuple_GET_ITEM(_names, i));
            _found           = _value && (i < _count ? _value == _wanted : holds(_value, _wanted));
            Py_XDECREF(_value);
        }
        if(!_locals) PyErr_Clear();
        Py_XDECREF(_locals);
        Py_XDECREF(_names);
    }
    Py_DECREF(_code);
    return _found;
}

// The interpreter calls a handler written in Python with the frame it interrupted as its
// second argument: so a handler's frame holds the frame object of the traceback entry before it
// (for the first entry, the frame that was running when the repr was called) among its
// arguments, whatever handler is installed by now.
bool passes_a_signal_handler(PyTracebackObject* _tb)
{
    auto* _before = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    for(; _tb; _tb = _tb->tb_next)
    {
        if(_before && has_argument(_tb->tb_frame, _before)) return true;
        _before = reinterpret_cast<PyObject*>(_tb->tb_frame);
    }
    return false;
}

PyTracebackObject* innermost(PyTracebackObject* _tb)
{
    while(_tb->tb_next) _tb = _tb->tb_next;
    return _tb;
}

whose judge(PyObject* _exception)
{
    // Interrupts and exit requests are never a repr's to drop.
    if(!PyObject_TypeCheck(_exception, reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return whose::elsewhere;
    PyObject* _trace = PyException_GetTraceback(_exception);
    // No Python frame: raised by the native code the repr call went into.
    auto _result = whose::undecided;
    if(_trace && PyTraceBack_Check(_trace))
    {
        auto* _tb = reinterpret_cast<PyTracebackObject*>(_trace);
        auto  _at = instruction_of(innermost(_tb));
        if(passes_a_signal_handler(_tb) || only_pending_work_raises_at(_at))
            _result = whose::elsewhere;
        else if(_at.opcode >= 0 && !ends_a_native_call(_at) && !is_resume_point(_at))
            _result = whose::own;
    }
    Py_XDECREF(_trace);
    return _result;
}

// A call that failed without setting an error, as the interpreter sees a faulty native type.
void set_missing_error(PyObject* _value, PyObject* (*_call)(PyObject*))
{
    PyErr_Format(PyExc_SystemError, "%s of %.200s object returned NULL without setting an exception",
                 _call == &PyObject_Str ? "__str__" : "__repr__", Py_TYPE(_value)->tp_name);
}

// The error of the failed call just made: null when there is none, which is the native code's
// own SystemError, left set.
PyObject* take_call_error(PyObject* _value, PyObject* (*_call)(PyObject*))
{
    PyObject* _error = take_raised_exception();
    if(!_error) set_missing_error(_value, _call);
    return _error;
}

repr_error raise_from_elsewhere(PyObject* _exception)
{
    restore_raised_exception(_exception);
    return repr_error::from_elsewhere;
}

repr_error drop_as_own(PyObject* _kept, PyObject* _dropped)
{
    Py_XDECREF(_dropped);
    restore_raised_exception(_kept);
    return repr_error::own;
}
}  // namespace

// The exception and its traceback decide first. Only an error at the end of a call into native
// code, or where a generator resumes, is settled by calling once more: an exception from
// elsewhere is raised once, the repr's own error again.
repr_error settle_call_error(PyObject* _value, PyObject* (*_call)(PyObject*))
{
    PyObject* _first = take_call_error(_value, _call);
    if(!_first) return repr_error::own;
    switch(judge(_first))
    {
        case whose::elsewhere: return raise_from_elsewhere(_first);
        case whose::own: return drop_as_own(_first, nullptr);
        case whose::undecided: break;
    }

    PyObject* _text = _call(_value);
    if(_text)
    {
        // not raised again: it was not the repr's
        Py_DECREF(_text);
        return raise_from_elsewhere(_first);
    }
    PyObject* _second = take_call_error(_value, _call);
    if(!_second)
    {
        // another error, the native code's own: the first was from elsewhere
        PyErr_Clear();
        return raise_from_elsewhere(_first);
    }
    auto _verdict = judge(_second);
    bool _same    = Py_TYPE(_second) == Py_TYPE(_first);
    if(_verdict == whose::elsewhere || (!_same && _verdict == whose::undecided))
        return raise_from_elsewhere(chain_exceptions(_second, _first));
    if(_same) return drop_as_own(_first, _second);
    // another error, the repr's own: the first was from elsewhere
    Py_DECREF(_second);
    return raise_from_elsewhere(_first);
}
}  // namespace pyzorvik::pyprofile
