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

std::string get_args(const config& _config, PyFrameObject* _frame)
{
    try
    {
        auto _inspect = py::module_::import("inspect");
        auto _values  = _inspect.attr("getargvalues")(py::handle{ reinterpret_cast<PyObject*>(_frame) });
        return py::str(_inspect.attr("formatargvalues")(*_values));
    } catch(py::error_already_set& _err)
    {
        if(_config.verbose >= 2) PYPROFILE_PRINT("operator()", "Error! %s", _err.what());
        if(_err.matches(PyExc_AttributeError)) return std::string{};
        throw;
    }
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
    thread_local strset_t _labels;
    return *_labels.insert(_label).first;
}
}  // namespace pyzorvik::pyprofile
