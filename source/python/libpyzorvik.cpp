// Module entry: lifecycle of the tracing runtime and the opening of its loader library.
#include "library_state.hpp"
#include "os_text.hpp"
#include "pycoverage.hpp"
#include "pyprofile.hpp"

#include "common/env_vars.hpp"
#include "common/environment.hpp"
#include "dl/dl.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace py = pybind11;

// The program name given to the string form of `initialize`, as the bytes the system gave.
constexpr char program_name_text[] = "initialize: the program name";
using program_name                 = pyzorvik::os_string<program_name_text>;

std::atomic<bool> g_library_paused{ false };

namespace
{
extern "C" void pyzorvik_pause_callback() { g_library_paused.store(true); }
extern "C" void pyzorvik_resume_callback() { g_library_paused.store(false); }

void register_pause_callbacks()
{
    zorvik_external_register_pause_callbacks(&pyzorvik_pause_callback, &pyzorvik_resume_callback);
}

bool get_use_mpi()
{
    try
    {
        py::module_::import("mpi4py");
        return true;
    } catch(py::error_already_set& _err)
    {
        if(!_err.matches(PyExc_ImportError)) throw;
        return false;
    }
}

std::string strip_leading_blanks(const std::string& _text)
{
    auto _pos = _text.find_first_not_of(' ');
    return _pos == std::string::npos ? std::string{} : _text.substr(_pos);
}

void open_loader_library()
{
    auto _python_path = zorvik::common::get_env(zorvik::env_vars::PATH, std::string{});
    std::string _libpath = "libzorvik-dl.so";
    if(!_python_path.empty()) _libpath = fmt::format("{}/{}", _python_path, _libpath);
    _libpath = zorvik::common::get_env(zorvik::env_vars::DL_LIBRARY, _libpath);

    // The handle is kept open for the life of the process; its symbols become global.
    if(dlopen(_libpath.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return;

    auto _msg = fmt::format("dlopen(\"{}\", RTLD_NOW | RTLD_GLOBAL)", _libpath);
    perror(_msg.c_str());
    const char* _err = dlerror();
    fprintf(stderr, "[zorvik][dl][pid=%i] %s :: %s\n", getpid(), _msg.c_str(),
            _err ? _err : "");
}

// The module body: the lifecycle functions, then the two submodules, then the loader library.
void fill_module(py::module_& _pymod)
{
    static bool _is_initialized = false;
    static bool _is_finalized   = false;

    _pymod.def("is_initialized", []() { return _is_initialized; }, "Initialization state");
    _pymod.def("is_finalized", []() { return _is_finalized; }, "Finalization state");

    // The first steps of both forms: once per process, then the runtime's pause callbacks.
    static auto _start_initialize = []() {
        if(_is_initialized) throw std::runtime_error("Error! zorvik is already initialized");
        _is_initialized = true;
        register_pause_callbacks();
    };

    _pymod.def(
        "initialize",
        [](const program_name& _program) {
            _start_initialize();
            zorvik_set_mpi(get_use_mpi());
            zorvik_init("trace", false, _program.bytes.c_str());
        },
        "Initialize zorvik");

    _pymod.def(
        "initialize",
        [](const py::list& _argv) {
            _start_initialize();
            zorvik_set_instrumented(static_cast<int>(zorvik::dl::instrument_mode::python_profile));
            zorvik_set_mpi(get_use_mpi());

            std::string _cmd;
            std::string _cmd_line;
            size_t _index = 0;
            for(const auto& _item : _argv)
            {
                auto _what = fmt::format("initialize: element {} of the argument list", _index++);
                auto _arg  = pyzorvik::os_text(_item, _what.c_str());
                if(_cmd.empty()) _cmd = _arg;
                _cmd_line += " " + _arg;
            }
            _cmd_line = strip_leading_blanks(_cmd_line);
            if(!_cmd_line.empty()) zorvik::common::set_env(zorvik::env_vars::COMMAND_LINE, _cmd_line, 0);
            zorvik_init("trace", false, _cmd.c_str());
        },
        "Initialize zorvik");

    _pymod.def(
        "finalize",
        []() {
            if(_is_finalized) throw std::runtime_error("Error! zorvik is already finalized");
            _is_finalized = true;
            zorvik_finalize();
        },
        "Finalize zorvik");

    pyzorvik::pyprofile::generate(_pymod);
    pyzorvik::pycoverage::generate(_pymod);

    open_loader_library();
}

// A size of 0, not the binding layer's -1: the interpreter then calls the module entry again at
// every later import instead of copying the first module's contents, so that an import in a
// sub-interpreter always meets the check of the entry.
PyModuleDef g_module_def = { PyModuleDef_HEAD_INIT, "libpyzorvik", nullptr, 0, nullptr,
                             nullptr,               nullptr,       nullptr, nullptr };

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

PyObject* create_module()
{
    // A module imported again in the main interpreter is the one made first.
    static PyObject* _module = nullptr;
    if(_module) return Py_NewRef(_module);
    auto _pymod = py::reinterpret_steal<py::module_>(PyModule_Create(&g_module_def));
    if(!_pymod) throw py::error_already_set();
    fill_module(_pymod);
    _module = Py_NewRef(_pymod.ptr());
    return _pymod.release().ptr();
}
}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_libpyzorvik()
{
    PYBIND11_CHECK_PYTHON_VERSION
    // The binding layer takes the main interpreter's lock by itself; inside another interpreter,
    // which already holds the lock, that would never return.
    if(!in_main_interpreter())
    {
        PyErr_SetString(PyExc_ImportError,
                        "libpyzorvik cannot be imported in a sub-interpreter; "
                        "import it in the main interpreter only");
        return nullptr;
    }
    PYBIND11_ENSURE_INTERNALS_READY
    try
    {
        return create_module();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
