// The submodule `profiler`: the callback, its controls and the class `profiler.config`.
#include "pyprofile.hpp"

#include "library_state.hpp"
#include "pyprofile_callback.hpp"
#include "pyprofile_config.hpp"
#include "pyprofile_fastcall.hpp"
#include "pyprofile_index_int.hpp"
#include "pyprofile_text.hpp"
#include "pyprofile_thread_state.hpp"

#include "dl/dl.hpp"
#include "horalith/utility/types.hpp"

#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace py = pybind11;

namespace pyzorvik::pyprofile
{
namespace
{
using setprofile_t = py::detail::str_attr_accessor;

std::string package_directory(const std::string& _file)
{
    auto _pos = _file.rfind('/');
    return _pos == std::string::npos ? _file : _file.substr(0, _pos);
}

// A path that is not valid UTF-8 converts as the callback converts the code objects' files.
std::string file_text(const py::object& _file)
{
    return PyUnicode_Check(_file.ptr()) ? name_text(_file.ptr()) : _file.cast<std::string>();
}

void profiler_init()
{
    // Both read before the thread's configuration exists: a failure here must leave none behind.
    auto       _package = py::module_::import("zorvik");
    py::object _file    = _package.attr("__file__");
    // Neither setting changes what the filters make of a code object.
    auto& _config = change_config(false);
    auto& _state  = this_thread();
    try
    {
        _config.base_module_path = package_directory(file_text(_file));
    } catch(py::cast_error& _err)
    {
        std::fprintf(stderr, "[profiler_init]> %s\n", _err.what());
        std::fflush(stderr);
    }
    if(_config.is_running) return;
    zorvik_init_tooling();
    drop_records(_state);
    _state.base_stack_depth = -1;
    _config.is_running      = true;
}

void profiler_finalize()
{
    if(!get_config().is_running) return;
    change_config(false).is_running = false;
    auto& _state            = this_thread();
    _state.base_stack_depth = -1;
    // The pending regions are dropped, never popped.
    drop_records(_state);
}

void register_functions(py::module_& _prof, const setprofile_t& _setprofile)
{
    bind_profiler_function(_prof, "profiler_function", "Profiling function");
    _prof.def("profiler_init", []() { profiler_init(); }, "Initialize the profiler");
    _prof.def("profiler_finalize", []() { profiler_finalize(); }, "Finalize the profiler");
    // The counter moves only once the hook has changed: a refused change (an audit hook) leaves
    // everything as it was.
    _prof.def(
        "profiler_pause",
        [_setprofile]() mutable {
            if(get_paused() == 0) _setprofile(py::none{});
            ++get_paused();
        },
        "Pause the profiler");
    _prof.def(
        "profiler_resume",
        [_setprofile]() mutable {
            if(get_paused() == 1 && !g_library_paused.load()) _setprofile(nameless_profiler_function());
            --get_paused();
        },
        "Resume the profiler");
}

template <typename FieldT>
using setter_arg_t = std::conditional_t<std::is_same_v<FieldT, int32_t>, index_int32, FieldT>;

template <typename FieldT>
void def_scalar(py::class_<config>& _pyconfig, const char* _name, FieldT config::*_field,
                const char* _doc)
{
    _pyconfig.def_property_static(
        _name, py::cpp_function([_field](py::object) { return get_config().*_field; }, _doc),
        py::cpp_function(
            [_field](py::object, setter_arg_t<FieldT> _value) {
                change_config().*_field = _value;
            },
            _doc),
        _doc);
}

py::list get_strset(const strset_t& _set)
{
    py::list _out;
    for(const auto& _item : _set) _out.append(py::str{ _item });
    return _out;
}

// The text of one pattern. The list is read back as str: bytes that are not UTF-8 could never be
// read or removed again, so they are refused with the decoding error.
std::string pattern_text(const py::handle& _item)
{
    auto _text = _item.cast<std::string>();
    if(!PyUnicode_Check(_item.ptr()))
    {
        auto* _str = PyUnicode_DecodeUTF8(_text.data(), static_cast<Py_ssize_t>(_text.size()), nullptr);
        if(!_str) throw py::error_already_set();
        Py_DECREF(_str);
    }
    return _text;
}

// Adds to the patterns already present; nothing is ever removed.
void set_strset(const py::list& _list, strset_t& _set)
{
    for(const auto& _item : _list) _set.insert(pattern_text(_item));
}

void def_strset(py::class_<config>& _pyconfig, const char* _name, strset_t config::*_field,
                const char* _doc)
{
    _pyconfig.def_property_static(
        _name, py::cpp_function([_field](py::object) { return get_strset(get_config().*_field); }, _doc),
        py::cpp_function(
            [_field](py::object, const py::list& _list) {
                // Outcomes are dropped before the first element: should one fail, those
                // before it are in.
                set_strset(_list, change_config().*_field);
            },
            _doc),
        _doc);
}

void register_config(py::module_& _prof)
{
    py::class_<config> _pyconfig{ _prof, "config", "Profiler configuration" };
    def_scalar(_pyconfig, "_is_running", &config::is_running, "Profiler is currently running");
    def_scalar(_pyconfig, "trace_c", &config::trace_c, "Enable tracing C functions");
    def_scalar(_pyconfig, "include_internal", &config::include_internal,
               "Include functions within horalith");
    def_scalar(_pyconfig, "include_args", &config::include_args, "Encode the function arguments");
    def_scalar(_pyconfig, "include_line", &config::include_line, "Encode the function line number");
    def_scalar(_pyconfig, "include_filename", &config::include_filename,
               "Encode the function filename (see also: full_filepath)");
    def_scalar(_pyconfig, "full_filepath", &config::full_filepath,
               "Display the full filepath (instead of file basename)");
    def_scalar(_pyconfig, "annotate_trace", &config::annotate_trace,
               "Add detailed annotations to the trace about the executing function");
    def_scalar(_pyconfig, "verbosity", &config::verbose, "Verbosity of the logging");
    def_strset(_pyconfig, "restrict_functions", &config::restrict_functions,
               "Function regexes to collect exclusively");
    def_strset(_pyconfig, "restrict_modules", &config::restrict_filenames,
               "Filename regexes to collect exclusively");
    def_strset(_pyconfig, "include_functions", &config::include_functions,
               "Function regexes to always include in collection");
    def_strset(_pyconfig, "include_modules", &config::include_filenames,
               "Filename regexes to always include in collection");
    def_strset(_pyconfig, "exclude_functions", &config::exclude_functions,
               "Function regexes to filter out of collection");
    def_strset(_pyconfig, "exclude_modules", &config::exclude_filenames,
               "Filename regexes to filter out of collection");
}
}  // namespace

py::module_ generate(py::module_& _pymod)
{
    auto _prof       = _pymod.def_submodule("profiler", "Profiling functions");
    auto _sys        = py::module_::import("sys");
    auto _setprofile = _sys.attr("setprofile");
    register_functions(_prof, _setprofile);
    // Kept alive even if the attribute is deleted while the hook it installed is running.
    py::object{ _prof.attr("profiler_function") }.release();
    register_config(_prof);
    return _prof;
}
}  // namespace pyzorvik::pyprofile
