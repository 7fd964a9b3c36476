#include "pyprofile_labels.hpp"

#include "pyprofile_config.hpp"
#include "pyprofile_diag.hpp"
#include "pyprofile_repr_errors.hpp"
#include "pyprofile_text.hpp"
#include "pyprofile_thread_state.hpp"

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
// "Type: message" of an exception; the type alone when its message cannot be had. An exception
// from elsewhere met in its __str__ is left set, and `_from_elsewhere` is set.
std::string describe(PyObject* _exception, bool& _from_elsewhere)
{
    std::string _text = Py_TYPE(_exception)->tp_name;
    PyObject*   _str  = PyObject_Str(_exception);
    if(!_str)
    {
        _from_elsewhere = settle_call_error(_exception, &PyObject_Str) == repr_error::from_elsewhere;
        if(!_from_elsewhere) Py_DECREF(take_raised_exception());
        return _text;
    }
    Py_ssize_t  _size = 0;
    const char* _data = PyUnicode_AsUTF8AndSize(_str, &_size);
    if(_data)
        _text.append(": ").append(_data, static_cast<size_t>(_size));
    else
        PyErr_Clear();  // its own conversion's error
    Py_DECREF(_str);
    return _text;
}

// After a failed argument text: reported at verbosity 2; the reprs' own error is dropped, as an
// argument that cannot be shown must not break the program, and one from elsewhere raised, with
// one that its description met.
void settle_argument_error(const config& _config, argument_text _result)
{
    PyObject* _exception      = take_raised_exception();
    bool      _from_elsewhere = _result == argument_text::from_elsewhere;
    if(_config.verbose >= 2)
    {
        bool _met_elsewhere = false;
        auto _text          = describe(_exception, _met_elsewhere);
        PYPROFILE_PRINT("operator()", "Error! %s", _text.c_str());
        if(_met_elsewhere)
        {
            PyObject* _met = take_raised_exception();
            _exception     = _from_elsewhere ? chain_exceptions(_met, _exception) : (Py_DECREF(_exception), _met);
            _from_elsewhere = true;
        }
    }
    if(_from_elsewhere)
    {
        restore_raised_exception(_exception);
        throw exception_from_elsewhere();
    }
    Py_DECREF(_exception);
}
}  // namespace

std::string get_args(const config& _config, PyFrameObject* _frame)
{
    std::string _text;
    auto        _result = format_arguments(_frame, _text);
    if(_result != argument_text::complete)
    {
        _text.clear();
        settle_argument_error(_config, _result);
    }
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

const std::string& intern_label(const std::string& _label)
{
    // Never freed: a label handed to the runtime stays valid for good, and every thread shares
    // the labels of the code objects they run.
    static auto* _labels = new strset_t{};
    return *_labels->insert(_label).first;
}

const std::string& intern_thread_label(const std::string& _label)
{
    return *this_thread().labels.insert(_label).first;
}
}  // namespace pyzorvik::pyprofile
