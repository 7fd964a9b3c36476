#include "pyprofile_fastcall.hpp"

#include "pyprofile_callback.hpp"

#include <cxxabi.h>

#include <array>
#include <string>

namespace py = pybind11;

namespace pyzorvik::pyprofile
{
namespace
{
// A capsule without a name would pass, to the binding layer of any module in the process, for
// one of its own function records.
constexpr const char* capsule_name = "pyzorvik.profiler.profiler_function";

// What the function objects of one kind share. `fallback` is the binding layer's function of
// the same name and signature: calls the fast path does not take go to it, so that a wrong
// call gets exactly its TypeError. Everything here lives as long as the process.
struct function_kind
{
    PyMethodDef def      = {};
    PyObject*   module   = nullptr;
    PyObject*   fallback = nullptr;
};

function_kind named_kind;
function_kind nameless_kind;

// Event names seen before, told apart by address: the interpreter passes the same objects at
// every event. Each is held, so that no other object can take its address; the first few seen
// are kept, and any other name is read as text.
struct known_name
{
    PyObject*   object;
    const char* text;  // the object's own UTF-8 form
    event_code  code;
};

std::array<known_name, 2 * handled_events.size()> known_names = {};
size_t                                            known_count = 0;

void remember(PyObject* _name, const char* _text, event_code _code)
{
    if(known_count == known_names.size() || !PyUnicode_CheckExact(_name)) return;
    Py_INCREF(_name);
    known_names[known_count++] = { _name, _text, _code };
}

// The binding layer's translation of the exception being handled into a Python error.
void translate_current_exception()
{
    if(py::detail::apply_exception_translators(py::detail::get_local_internals().registered_exception_translators))
        return;
    if(py::detail::apply_exception_translators(py::detail::get_internals().registered_exception_translators))
        return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
}

// False with a Python error set when the callback raised.
bool run_callback(PyObject* _frame, const char* _swhat, event_code _what)
{
    try
    {
        profiler_function(_frame, _swhat, _what);
        return true;
    } catch(py::error_already_set& _err)
    {
        _err.restore();
    } catch(abi::__forced_unwind&)
    {
        throw;  // the thread is being ended
    } catch(...)
    {
        translate_current_exception();
    }
    return false;
}

PyObject* call_back(PyObject* _frame, const char* _swhat, event_code _what)
{
    if(!run_callback(_frame, _swhat, _what)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* call_fallback(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs, PyObject* _kwnames)
{
    auto* _kind = static_cast<function_kind*>(PyCapsule_GetPointer(_self, capsule_name));
    if(!_kind) return nullptr;
    return PyObject_Vectorcall(_kind->fallback, _args, static_cast<size_t>(_nargs), _kwnames);
}

// An event name not seen before, read as the binding layer's text conversion reads it: a str as
// UTF-8, bytes and bytearray as they are, None as no text.
PyObject* call_with_text(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs, PyObject* _kwnames)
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
        auto _what = map_event(_text);
        remember(_name, _text, _what);
        return call_back(_args[0], _text, _what);
    }
    if(PyBytes_Check(_name))
        return call_back(_args[0], PyBytes_AS_STRING(_name), map_event(PyBytes_AS_STRING(_name)));
    if(PyByteArray_Check(_name))
    {
        // A copy: code the callback runs may resize the array.
        const std::string _text{ PyByteArray_AS_STRING(_name),
                                 static_cast<size_t>(PyByteArray_GET_SIZE(_name)) };
        return call_back(_args[0], _text.c_str(), map_event(_text.c_str()));
    }
    if(_name == Py_None) return call_back(_args[0], nullptr, event_other);
    return call_fallback(_self, _args, _nargs, _kwnames);
}

PyObject* dispatch(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs, PyObject* _kwnames)
{
    if(_nargs != 3 || (_kwnames && PyTuple_GET_SIZE(_kwnames) != 0))
        return call_fallback(_self, _args, _nargs, _kwnames);
    for(size_t i = 0; i < known_count; ++i)
        if(_args[1] == known_names[i].object)
            return call_back(_args[0], known_names[i].text, known_names[i].code);
    return call_with_text(_self, _args, _nargs, _kwnames);
}

// The interpreter's names of its profile events, by their numbers (PyTrace_CALL, ...).
constexpr std::array<const char*, 8> trace_event_names = { "call",        "exception", "line",
                                                           "return",      "c_call",    "c_exception",
                                                           "c_return",    "opcode" };

struct numbered_event
{
    const char* text;
    event_code  code;
};

std::array<numbered_event, trace_event_names.size()> numbered_events = {};

void number_events()
{
    for(size_t i = 0; i < trace_event_names.size(); ++i)
        numbered_events[i] = { trace_event_names[i], map_event(trace_event_names[i]) };
}

// The thread's hook once taken over (see take_over_hook): the interpreter calls it with the
// event's number and the hook's function object.
int profile_hook(PyObject* _function, PyFrameObject* _frame, int _what, PyObject* /*arg*/)
{
    static constexpr numbered_event _unknown = { "", event_other };
    const auto& _event = _what >= 0 && static_cast<size_t>(_what) < numbered_events.size()
                             ? numbered_events[static_cast<size_t>(_what)]
                             : _unknown;
    // As in a call of the function object: alive until the event is handled.
    Py_INCREF(_function);
    bool _ok = run_callback(reinterpret_cast<PyObject*>(_frame), _event.text, _event.code);
    Py_DECREF(_function);
    if(_ok) return 0;
    // What the interpreter does when a hook installed with sys.setprofile raises: the event's
    // frame joins the traceback and the hook is removed.
    PyTraceBack_Here(_frame);
    PyEval_SetProfile(nullptr, nullptr);
    return -1;
}

// Once the interpreter runs one of these function objects as the thread's hook, the thread's
// events go straight to profile_hook, as the standard library's C profiler gets its own: the
// interpreter's wrapper for hooks written in Python, and the call through the function object,
// are left out. The hook object stays the same, so sys.getprofile() is unchanged, and so is
// every later sys.setprofile.
void take_over_hook(PyObject* _function)
{
    auto* _tstate = PyThreadState_Get();
    if(_tstate->c_profilefunc && _tstate->c_profileobj == _function)
        _tstate->c_profilefunc = &profile_hook;
}

PyObject* fast_profiler_function(PyObject* _self, PyObject* const* _args, Py_ssize_t _nargs,
                                 PyObject* _kwnames)
{
    // Code the callback runs may drop every other owner of this function object (the thread's
    // hook): it stays alive until its call returns. A thread ended by a forced unwind keeps the
    // reference, as it no longer holds the interpreter lock.
    auto* _function = static_cast<PyObject*>(PyCapsule_GetContext(_self));
    Py_INCREF(_function);
    take_over_hook(_function);
    PyObject* _result = dispatch(_self, _args, _nargs, _kwnames);
    Py_DECREF(_function);
    return _result;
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

void init_kind(function_kind& _kind, py::cpp_function _fallback)
{
    py::object _module = _fallback.attr("__module__");
    _kind.module  = _module.is_none() ? nullptr : _module.release().ptr();
    _kind.def     = { kept_text(py::str(_fallback.attr("__name__"))),
                      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fast_profiler_function)),
                      METH_FASTCALL | METH_KEYWORDS,
                      kept_text(py::str(_fallback.attr("__doc__"))) };
    _kind.fallback = _fallback.release().ptr();
}

py::object new_function(function_kind& _kind)
{
    // The capsule's context is the function object it belongs to; held without a reference,
    // as the function object owns the capsule.
    py::capsule _self{ &_kind, capsule_name };
    auto*       _function = PyCFunction_NewEx(&_kind.def, _self.ptr(), _kind.module);
    if(!_function || PyCapsule_SetContext(_self.ptr(), _function) != 0)
    {
        Py_XDECREF(_function);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(_function);
}
}  // namespace

void bind_profiler_function(py::module_& _scope, const char* _name, const char* _doc)
{
    number_events();
    init_kind(named_kind, py::cpp_function{ &call_by_text, py::name(_name), py::scope(_scope),
                                            py::sibling(py::none()), _doc });
    init_kind(nameless_kind, py::cpp_function{ &call_by_text });
    _scope.add_object(_name, new_function(named_kind), true);
}

py::object new_nameless_profiler_function() { return new_function(nameless_kind); }
}  // namespace pyzorvik::pyprofile
