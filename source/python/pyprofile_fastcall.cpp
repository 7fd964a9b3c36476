// The profile callback as fast-call built-in functions of the C API: the interpreter's three
// arguments reach the callback without an argument tuple, an overload loop or argument casters.
//
// The flow: sys.setprofile installs one of the module's two function objects. The interpreter
// calls it for the thread's first event through its wrapper for hooks written in Python
// (fast_profiler_function); that call takes the thread's hook over, so that every later event
// reaches profile_hook directly, as a C profile function, with the event's number. Both function
// objects live as long as the process: the interpreter holds the hook object without a reference
// while it readies a call, and code run then (a collection, a finalizer) may pause the profiler,
// which drops the thread's hook.
#include "pyprofile_fastcall.hpp"

#include "pyprofile_callback.hpp"
#include "pyprofile_events.hpp"
#include "pyprofile_repr_errors.hpp"

#include <string>

namespace py = pybind11;

// The versions whose thread state the hook take-over is tested on; elsewhere every event goes
// through the function object.
#define PYZORVIK_TAKES_OVER_HOOK (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000)

#if PYZORVIK_TAKES_OVER_HOOK && PY_VERSION_HEX >= 0x030D0000
// The function behind the interpreter's own wrapper of Python hooks; internal from 3.13 on.
extern "C" int _PyEval_SetProfile(PyThreadState* tstate, Py_tracefunc func, PyObject* arg);
#endif

namespace pyzorvik::pyprofile
{
namespace
{
// A capsule without a name would pass, to the binding layer of any module in the process, for
// one of its own function records.
constexpr const char* capsule_name = "pyzorvik.profiler.profiler_function";

// One of the two function objects. `fallback` is the binding layer's function of the same
// name and signature: calls the fast path does not take go to it, so that a wrong call gets
// exactly its TypeError. Everything here lives as long as the process.
struct function_kind
{
    PyMethodDef def      = {};
    PyObject*   fallback = nullptr;
    PyObject*   self     = nullptr;  // the capsule a call passes as `self`
    PyObject*   function = nullptr;
};

function_kind named_kind;
function_kind nameless_kind;

// The binding layer's translation of the exception being handled into a Python error.
void translate_current_exception()
{
    if(py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
        return;
    if(py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
        return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

enum class callback_result
{
    done,
    failed,                 // the callback's own error; a Python error is set
    raised_from_elsewhere,  // an exception from elsewhere, set as the Python error
};

// A forced unwind (a thread ended at interpreter exit) is no std::exception and passes through.
// Inlined into the hook, which runs at every event.
[[gnu::always_inline]] inline callback_result run_callback(PyObject* _frame, const char* _swhat, event_code _what)
{
    try
    {
        profiler_function(_frame, _swhat, _what);
        return callback_result::done;
    } catch(exception_from_elsewhere& _err)
    {
        _err.restore();
        return callback_result::raised_from_elsewhere;
    } catch(py::error_already_set& _err)
    {
        _err.restore();
    } catch(const std::exception&)
    {
        translate_current_exception();
    }
    return callback_result::failed;
}

#if PYZORVIK_TAKES_OVER_HOOK
// An exception from elsewhere met in the interpreter's wrapper of Python hooks, which would
// remove the hook for it: kept, and raised at the thread's next event instead.
thread_local PyObject* deferred_exception = nullptr;
bool                   defer_exception(PyThreadState* _tstate);
#endif

PyObject* call_back(PyObject* _frame, const char* _swhat, event_code _what, bool _in_wrapper)
{
    auto _result = run_callback(_frame, _swhat, _what);
    if(_result == callback_result::done) Py_RETURN_NONE;
#if PYZORVIK_TAKES_OVER_HOOK
    if(_in_wrapper && _result == callback_result::raised_from_elsewhere &&
       defer_exception(PyThreadState_Get()))
        Py_RETURN_NONE;
#else
    (void) _in_wrapper;
#endif
    return nullptr;
}

function_kind& kind_of(PyObject* _self) { return _self == named_kind.self ? named_kind : nameless_kind; }

PyObject* call_fallback(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs, PyObject* _kwnames)
{
    return PyObject_Vectorcall(kind_of(_self).fallback, _args, static_cast<size_t>(_nargs), _kwnames);
}

// The event name read as the binding layer's text conversion reads it: a str as UTF-8, bytes
// and bytearray as they are, None as no text. `_in_wrapper`: the interpreter's wrapper of Python
// hooks makes the call.
PyObject* call_with_text(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs, PyObject* _kwnames,
                         bool _in_wrapper)
{
    PyObject* _name = _args[1];
    if(PyUnicode_Check(_name))
    {
        const char* _text = PyUnicode_AsUTF8AndSize(_name, nullptr);
        if(!_text)
        {
            PyErr_Clear();  // no UTF-8 form: refused like a wrong type
            return call_fallback(_self, _args, _nargs, _kwnames);
        }
        return call_back(_args[0], _text, map_event(_text), _in_wrapper);
    }
    if(PyBytes_Check(_name))
        return call_back(_args[0], PyBytes_AS_STRING(_name), map_event(PyBytes_AS_STRING(_name)),
                         _in_wrapper);
    if(PyByteArray_Check(_name))
    {
        // A copy: code the callback runs may resize the array.
        const std::string _text{ PyByteArray_AS_STRING(_name),
                                 static_cast<size_t>(PyByteArray_GET_SIZE(_name)) };
        return call_back(_args[0], _text.c_str(), map_event(_text.c_str()), _in_wrapper);
    }
    if(_name == Py_None) return call_back(_args[0], nullptr, event_other, _in_wrapper);
    return call_fallback(_self, _args, _nargs, _kwnames);
}

#if PYZORVIK_TAKES_OVER_HOOK
// What the interpreter's wrapper does when a hook installed with sys.setprofile raises: the hook
// is removed, and should an audit hook refuse that, its error is the one raised. The
// interpreter adds the event's frame to the traceback itself.
int remove_raising_hook()
{
    _PyEval_SetProfile(PyThreadState_Get(), nullptr, nullptr);
    return -1;
}

// The thread's hook once taken over: the interpreter calls it with the event's number and the
// hook's function object, which lives as long as the process. An exception from elsewhere is
// raised at the event with the hook kept, so that the profile goes on after it.
int profile_hook(PyObject* /*function*/, PyFrameObject* _frame, int _what, PyObject* /*arg*/)
{
    const auto& _event = numbered_event(_what);
    switch(run_callback(reinterpret_cast<PyObject*>(_frame), _event.text, _event.code))
    {
        case callback_result::done: return 0;
        case callback_result::raised_from_elsewhere: return -1;
        case callback_result::failed: break;
    }
    return remove_raising_hook();
}

// The thread's hook for one event while an exception waits: that event raises it, and the
// hook goes back to profile_hook.
int raise_deferred_hook(PyObject* /*function*/, PyFrameObject* /*frame*/, int /*what*/, PyObject* /*arg*/)
{
    PyThreadState_Get()->c_profilefunc = &profile_hook;
    PyObject* _exception = deferred_exception;
    deferred_exception   = nullptr;
    if(!_exception) return 0;
    restore_raised_exception(_exception);
    return -1;
}

// True when the exception being raised is kept for the thread's next event: the thread's hook
// is ours, taken over by this call.
bool defer_exception(PyThreadState* _tstate)
{
    if(_tstate->c_profilefunc != &profile_hook || deferred_exception) return false;
    deferred_exception     = take_raised_exception();
    _tstate->c_profilefunc = &raise_deferred_hook;
    return true;
}

// Once the interpreter runs one of the function objects as the thread's hook, the thread's
// events go straight to profile_hook, as the standard library's C profiler gets its own. The
// hook object stays the same, so sys.getprofile() is unchanged, and so is every later
// sys.setprofile. True when the call is the interpreter's wrapper's, which this takes over.
bool take_over_hook(PyObject* _function)
{
    auto* _tstate = PyThreadState_Get();
    if(!_tstate->c_profilefunc || _tstate->c_profileobj != _function ||
       _tstate->c_profilefunc == &profile_hook || _tstate->c_profilefunc == &raise_deferred_hook)
        return false;
    _tstate->c_profilefunc = &profile_hook;
    return true;
}
#else
bool take_over_hook(PyObject*) { return false; }
#endif

PyObject* fast_profiler_function(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs,
                                 PyObject* _kwnames)
{
    if(_nargs != 3 || (_kwnames && PyTuple_GET_SIZE(_kwnames) != 0))
        return call_fallback(_self, _args, _nargs, _kwnames);
    bool _in_wrapper = take_over_hook(kind_of(_self).function);
    return call_with_text(_self, _args, _nargs, _kwnames, _in_wrapper);
}

// The signature the binding layer gives the fallbacks, and what it runs should one of them
// take a call after all.
void call_by_text(py::object pframe, const char* swhat, py::object arg)
{
    // The caller's arguments hold both objects for the whole call, so the references the
    // binding took are dropped at once: a forced unwind at interpreter exit must find none to
    // drop without the interpreter lock.
    const py::handle _frame = pframe.release();
    _frame.dec_ref();
    arg.release().dec_ref();
    profiler_function(_frame.ptr(), swhat, swhat ? map_event(swhat) : event_other);
}

const char* kept_text(const std::string& _text) { return (new std::string{ _text })->c_str(); }

// The function object, its method record and its fallback, made once and never released.
void init_kind(function_kind& _kind, py::cpp_function _fallback)
{
    py::object _module = _fallback.attr("__module__");
    _kind.def          = { kept_text(py::str(_fallback.attr("__name__"))),
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_profiler_function)),
                           METH_FASTCALL | METH_KEYWORDS,
                           kept_text(py::str(_fallback.attr("__doc__"))) };
    _kind.fallback = _fallback.release().ptr();
    py::capsule _self{ &_kind, capsule_name };
    _kind.function = PyCFunction_NewEx(&_kind.def, _self.ptr(), _module.ptr());  // takes a reference
    if(!_kind.function) throw py::error_already_set();
    _kind.self = _self.ptr();  // owned by the function object
}
}  // namespace

void bind_profiler_function(py::module_& _scope, const char* _name, const char* _doc)
{
    init_kind(named_kind, py::cpp_function{ &call_by_text, py::name(_name), py::scope(_scope),
                                            py::sibling(py::none()), _doc });
    init_kind(nameless_kind, py::cpp_function{ &call_by_text });
    _scope.add_object(_name, py::reinterpret_borrow<py::object>(named_kind.function), true);
}

py::object nameless_profiler_function() { return py::reinterpret_borrow<py::object>(nameless_kind.function); }
}  // namespace pyzorvik::pyprofile
