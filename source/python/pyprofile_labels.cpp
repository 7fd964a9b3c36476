#include "pyprofile_labels.hpp"

#include "pyprofile_config.hpp"
#include "pyprofile_diag.hpp"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

namespace py = pybind11;

namespace pyzorvik::pyprofile
{
PyCodeObject* get_frame_code(PyFrameObject* frame) { return PyFrame_GetCode(frame); }
int           get_frame_lineno(PyFrameObject* frame) { return PyFrame_GetLineNumber(frame); }
int           get_frame_lasti(PyFrameObject* frame) { return PyFrame_GetLasti(frame); }

PyCodeObject* get_frame_code_borrowed(PyFrameObject* _frame)
{
    PyCodeObject* _code = get_frame_code(_frame);
    Py_DECREF(_code);
    return _code;
}

namespace
{
// Everything below holds plain pointers and releases them on the normal path only. A daemon
// thread that the interpreter ends at exit leaves through pthread_exit from inside any Python
// call here, unwinding our frames without the interpreter lock: no reference may be dropped then.

// The text of `_str`, a new reference (released here) or null; false with a Python error set
// when there is none.
bool take_text(PyObject* _str, std::string& _out)
{
    if(!_str) return false;
    Py_ssize_t  _size = 0;
    const char* _data = PyUnicode_AsUTF8AndSize(_str, &_size);
    if(_data) _out.assign(_data, static_cast<size_t>(_size));
    Py_DECREF(_str);
    return _data != nullptr;
}

// inspect.formatargvalues(*inspect.getargvalues(frame)); false with a Python error set.
bool format_args(PyFrameObject* _frame, std::string& _out)
{
    PyObject* _inspect = PyImport_ImportModule("inspect");
    if(!_inspect) return false;
    PyObject* _values =
        PyObject_CallMethod(_inspect, "getargvalues", "O", reinterpret_cast<PyObject*>(_frame));
    PyObject* _tuple  = _values ? PySequence_Tuple(_values) : nullptr;
    Py_XDECREF(_values);
    PyObject* _format = _tuple ? PyObject_GetAttrString(_inspect, "formatargvalues") : nullptr;
    PyObject* _result = _format ? PyObject_Call(_format, _tuple, nullptr) : nullptr;
    Py_XDECREF(_format);
    Py_XDECREF(_tuple);
    Py_DECREF(_inspect);
    PyObject* _text = _result ? PyObject_Str(_result) : nullptr;
    Py_XDECREF(_result);
    return take_text(_text, _out);
}

// "Type: message" of an exception; the type alone when its message does not convert.
std::string describe(PyObject* _type, PyObject* _value)
{
    std::string _text = reinterpret_cast<PyTypeObject*>(_type)->tp_name;
    std::string _message;
    if(_value && take_text(PyObject_Str(_value), _message))
        _text += ": " + _message;
    else
        PyErr_Clear();
    return _text;
}

// After a failed argument text: an Exception is dropped, reported at verbosity 2, as an argument
// that cannot be shown must not break the program; an interrupt or an exit request is raised on.
void settle_argument_error(const config& _config)
{
    PyObject* _type  = nullptr;
    PyObject* _value = nullptr;
    PyObject* _trace = nullptr;
    PyErr_Fetch(&_type, &_value, &_trace);
    PyErr_NormalizeException(&_type, &_value, &_trace);
    if(_config.verbose >= 2)
        PYPROFILE_PRINT("operator()", "Error! %s", describe(_type, _value).c_str());
    if(!PyErr_GivenExceptionMatches(_type, PyExc_Exception))
    {
        PyErr_Restore(_type, _value, _trace);
        throw py::error_already_set();
    }
    Py_XDECREF(_type);
    Py_XDECREF(_value);
    Py_XDECREF(_trace);
}
}  // namespace

std::string get_args(const config& _config, PyFrameObject* _frame)
{
    std::string _text;
    if(!format_args(_frame, _text)) settle_argument_error(_config);
    return _text;
}

std::string get_label(const config& _config, PyFrameObject* _frame, const std::string& _funcname,
                      const std::string& _filename, const std::string& _fullpath)
{
    std::string _label;
    if(_config.include_filename) _label += "[";
    _label += _funcname;
    if(_config.include_args) _label += get_args(_config, _frame);
    if(_config.include_filename)
    {
        _label += "]";
        _label += fmt::format("[{}", _config.full_filepath ? _fullpath : _filename);
    }
    if(_config.include_line && _config.include_filename)
        _label += fmt::format(":{}]", get_frame_lineno(_frame));
    else if(_config.include_line)
        _label += fmt::format(":{}", get_frame_lineno(_frame));
    else if(_config.include_filename)
        _label += "]";
    return _label;
}

bool label_is_code_only(const config& _config) { return !_config.include_args && !_config.include_line; }

namespace
{
struct thread_labels
{
    strset_t texts;
    ~thread_labels() { end_thread_profiling(); }
};
}  // namespace

const std::string& intern_label(const std::string& _label)
{
    thread_local thread_labels _labels;
    return *_labels.texts.insert(_label).first;
}
}  // namespace pyzorvik::pyprofile
