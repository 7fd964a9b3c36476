// The submodule `coverage` and the class `summary`: coverage records seen from Python.
#include "pycoverage.hpp"

#include "os_text.hpp"

#include "zorvik/library/coverage.hpp"
#include "zorvik/library/coverage/file.hpp"
#include "zorvik/library/coverage/merge.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <unistd.h>

namespace py = pybind11;

namespace pyzorvik::pycoverage
{
// The records that `coverage.load` read, or none.
struct loaded_details
{
    std::unique_ptr<zorvik::coverage::coverage_data_vector_t> records = {};
};
}  // namespace pyzorvik::pycoverage

namespace pybind11::detail
{
// A list of new `coverage.details` objects, or None. Unlike pybind11's list conversion it
// reports a failed allocation as MemoryError, and the records stay owned until they are moved
// into their objects.
template <>
struct type_caster<pyzorvik::pycoverage::loaded_details>
{
    using records_t = zorvik::coverage::coverage_data_vector_t;
    PYBIND11_TYPE_CASTER(pyzorvik::pycoverage::loaded_details, make_caster<records_t>::name);

    bool load(handle, bool) { return false; }

    static handle cast(pyzorvik::pycoverage::loaded_details&& _src, return_value_policy,
                       handle _parent)
    {
        if(!_src.records) return none().release();
        auto& _records = *_src.records;
        auto  _list    = reinterpret_steal<list>(PyList_New(static_cast<ssize_t>(_records.size())));
        if(!_list) throw error_already_set();
        for(size_t _i = 0; _i < _records.size(); ++_i)
        {
            auto _item = make_caster<zorvik::coverage::coverage_data>::cast(
                std::move(_records[_i]), return_value_policy::move, _parent);
            if(!_item) return handle();
            PyList_SET_ITEM(_list.ptr(), static_cast<ssize_t>(_i), _item.ptr());
        }
        return _list.release();
    }
};
}  // namespace pybind11::detail

namespace pyzorvik::pycoverage
{
namespace
{
using zorvik::coverage::code_coverage;
using zorvik::coverage::coverage_data;
using coverage_data_vector_t = zorvik::coverage::coverage_data_vector_t;

template <typename FieldT>
FieldT setter_result(const FieldT& _value)
{
    return _value;
}

py::str decoded(const std::string& _value, const char* _errors)
{
    auto* _text =
        PyUnicode_DecodeUTF8(_value.data(), static_cast<Py_ssize_t>(_value.size()), _errors);
    if(_text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(_text);
}

// Bytes may be assigned that are not UTF-8; the assignment must not fail after storing them.
py::str setter_result(const std::string& _value) { return decoded(_value, "surrogateescape"); }

template <typename FieldT>
void check_readable(const FieldT&)
{}

// A set of names is read back as str: one that could not be is refused before it is stored.
void check_readable(const code_coverage::str_set_t& _names)
{
    for(const auto& _name : _names)
        decoded(_name, nullptr);
}

// Every property copies on the way out and replaces the whole field on the way in; the
// setter hands back a copy of the new value.
template <typename ClassT, typename RecordT, typename FieldT>
void def_copy_property(ClassT& _cls, const char* _name, FieldT RecordT::*_field, const char* _doc)
{
    auto _getter = py::cpp_function([_field](const RecordT& _obj) { return FieldT{ _obj.*_field }; },
                                    py::is_method(_cls), _doc);
    auto _setter = py::cpp_function(
        [_field](RecordT& _obj, const FieldT& _value) {
            check_readable(_value);
            _obj.*_field = _value;
            return setter_result(_obj.*_field);
        },
        py::is_method(_cls), _doc);
    _cls.def_property(_name, _getter, _setter, _doc);
}

// pybind11 writes through whatever the type's allocation hands back, null included; a failed
// allocation throws instead, which pybind11 reports as MemoryError.
PyObject* alloc_or_throw(PyTypeObject* _type, Py_ssize_t _items)
{
    PyObject* _self = PyType_GenericAlloc(_type, _items);
    if(_self == nullptr)
    {
        PyErr_Clear();
        throw std::bad_alloc{};
    }
    return _self;
}

// pybind11's own `__new__` leaves the record unbuilt until a constructor runs. This one builds
// the default record at once, so an object made by `__new__` alone is whole; a constructor that
// follows finds the object registered and leaves it as it is.
template <typename RecordT>
PyObject* new_with_default_record(PyTypeObject* _type, PyObject* _args, PyObject* _kwargs)
{
    PyObject* _self = nullptr;
    try
    {
        _self           = py::detail::pybind11_object_new(_type, _args, _kwargs);
        auto* _instance = reinterpret_cast<py::detail::instance*>(_self);
        auto  _slot = _instance->get_value_and_holder(py::detail::get_type_info(typeid(RecordT)));
        _slot.value_ptr() = new RecordT{};
        _slot.type->init_instance(_instance, nullptr);
    } catch(...)
    {
        // only an allocation can fail here
        Py_XDECREF(_self);
        PyErr_NoMemory();
        return nullptr;
    }
    return _self;
}

template <typename RecordT>
py::custom_type_setup whole_records_only()
{
    return py::custom_type_setup{ [](PyHeapTypeObject* _heap_type) {
        _heap_type->ht_type.tp_alloc = alloc_or_throw;
        _heap_type->ht_type.tp_new   = new_with_default_record<RecordT>;
    } };
}

// Once the interpreter is finalizing, taking its lock back ends a thread by unwinding its stack
// (a forced unwind that the binding layer's frames cannot take). The thread stops here instead,
// its work done, until the process ends.
void take_interpreter_lock_or_stop(PyThreadState* _state)
{
    try
    {
        PyEval_RestoreThread(_state);
    } catch(...)
    {
        for(;;)
            ::pause();
    }
}

// A signal handler raised while file work waited for another process; the exception is the
// thread's pending Python error.
struct interrupted_wait
{};

// Runs `_work`, which must touch no Python object, with the interpreter lock released. `_work` is
// given a function to call between its waits for another process: it runs the signal handlers
// with the lock held and throws `interrupted_wait` when one raised, so that a wait can be
// interrupted.
template <typename FuncT>
void without_interpreter_lock(FuncT&& _work)
{
    std::exception_ptr _failure{};
    PyThreadState*     _state         = PyEval_SaveThread();
    auto               _check_signals = [&_state] {
        take_interpreter_lock_or_stop(_state);
        const bool _raised = PyErr_CheckSignals() != 0;
        _state             = PyEval_SaveThread();
        if(_raised) throw interrupted_wait{};
    };
    try
    {
        _work(zorvik::coverage::between_waits_t{ _check_signals });
    } catch(...)
    {
        _failure = std::current_exception();
    }
    take_interpreter_lock_or_stop(_state);
    if(!_failure) return;
    try
    {
        std::rethrow_exception(_failure);
    } catch(const interrupted_wait&)
    {
        throw py::error_already_set();
    }
}

void define_summary(py::class_<code_coverage>& _pycov_summary)
{
    _pycov_summary.def(py::init([]() { return new code_coverage{}; }), "Create a default instance");
    _pycov_summary.def(
        "get_code_coverage",
        [](const code_coverage& _obj) { return _obj.get(code_coverage::STANDARD); },
        "Get coverage fraction");
    _pycov_summary.def(
        "get_module_coverage",
        [](const code_coverage& _obj) { return _obj.get(code_coverage::MODULE); },
        "Get coverage fraction");
    _pycov_summary.def(
        "get_function_coverage",
        [](const code_coverage& _obj) { return _obj.get(code_coverage::FUNCTION); },
        "Get coverage fraction");
    _pycov_summary.def(
        "get_uncovered_modules",
        [](const code_coverage& _obj) { return _obj.get_uncovered_modules(); },
        "List of uncovered modules");
    _pycov_summary.def(
        "get_uncovered_functions",
        [](const code_coverage& _obj) { return _obj.get_uncovered_functions(); },
        "List of uncovered functions");
    def_copy_property(_pycov_summary, "count", &code_coverage::count, "Number of times covered");
    def_copy_property(_pycov_summary, "size", &code_coverage::size,
                      "Total number of coverage entries");
    def_copy_property(_pycov_summary, "covered", &code_coverage::covered, "Covered information");
    def_copy_property(_pycov_summary, "possible", &code_coverage::possible,
                      "Possible information");
}

void define_summary_data(py::class_<code_coverage::data>& _pycov_summary_data)
{
    using data = code_coverage::data;
    def_copy_property(_pycov_summary_data, "addresses", &data::addresses, "Addresses");
    def_copy_property(_pycov_summary_data, "modules", &data::modules, "Modules");
    def_copy_property(_pycov_summary_data, "functions", &data::functions, "Functions");
}

void define_details(py::class_<coverage_data>& _pycov_details)
{
    _pycov_details.def(py::init([]() { return new coverage_data{}; }), "Create a default instance");
    def_copy_property(_pycov_details, "count", &coverage_data::count, "Number of times invoked");
    def_copy_property(_pycov_details, "address", &coverage_data::address,
                      "Address of coverage entity (in binary)");
    def_copy_property(_pycov_details, "line", &coverage_data::line,
                      "Line number of coverage entity");
    def_copy_property(_pycov_details, "module", &coverage_data::module,
                      "Name of the containing module");
    def_copy_property(_pycov_details, "function", &coverage_data::function,
                      "Name of the function (basic)");
    def_copy_property(_pycov_details, "source", &coverage_data::source,
                      "Full signature of the function");

    // Bound as operators: a foreign operand answers NotImplemented.
    _pycov_details.def(py::self + py::self);
    _pycov_details.def(py::self += py::self, py::return_value_policy::reference);
    _pycov_details.def(py::self == py::self);
    _pycov_details.def(py::self != py::self);
    _pycov_details.def(py::self < py::self);
    _pycov_details.def(py::self > py::self);
    _pycov_details.def(py::self <= py::self);
    _pycov_details.def(py::self >= py::self);
}

// File names cross as the bytes of the file system.
constexpr char load_name_text[] = "coverage.load: the file name";
constexpr char save_name_text[] = "coverage.save: the file name";
using load_name                 = pyzorvik::os_string<load_name_text>;
using save_name                 = pyzorvik::os_string<save_name_text>;

void define_functions(py::module_& _pycov)
{
    // The new summary and list belong to Python from here on; null becomes None. What is not
    // handed over yet is freed if making the Python objects fails.
    auto _load_coverage = [](const load_name& _inp) {
        zorvik::coverage::loaded_coverage _loaded{};
        without_interpreter_lock([&](const auto& _between) {
            _loaded = zorvik::coverage::load_coverage(_inp.bytes, _between);
        });
        return std::make_pair(std::move(_loaded.summary), loaded_details{ std::move(_loaded.details) });
    };
    // The records are the binding's own copies; the summary belongs to a Python object that
    // other threads may change once the lock is free, so it is copied first.
    auto _save_coverage = [](code_coverage* _summary, coverage_data_vector_t* _details,
                             save_name _name) {
        without_interpreter_lock([_copy = *_summary, _details, &_name](const auto& _between) {
            zorvik::coverage::save_coverage(_copy, *_details, std::move(_name.bytes), _between);
        });
    };
    auto _concat_coverage = [](coverage_data_vector_t* _lhs, coverage_data_vector_t* _rhs) {
        return std::move(zorvik::coverage::concat(*_lhs, *_rhs));
    };
    auto _coverage_summary = [](coverage_data_vector_t* _data) {
        return zorvik::coverage::get_summary(*_data);
    };
    auto _get_top = [](coverage_data_vector_t* _data, size_t _n) {
        return zorvik::coverage::get_top(std::move(*_data), _n);
    };
    auto _get_bottom = [](coverage_data_vector_t* _data, size_t _n) {
        return zorvik::coverage::get_bottom(std::move(*_data), _n);
    };

    _pycov.def("load", _load_coverage, "Load code coverage data");
    _pycov.def("save", _save_coverage, "Save code coverage data", py::arg("summary").none(false),
               py::arg("details"), py::arg("filename") = "coverage.json");
    _pycov.def("concat", _concat_coverage, "Combined code coverage details");
    _pycov.def("get_summary", _coverage_summary, "Generate a code coverage summary");
    _pycov.def("get_top", _get_top, "Get the top covered functions", py::arg("details"),
               py::arg("n") = 10);
    _pycov.def("get_bottom", _get_bottom, "Get the bottom covered functions", py::arg("details"),
               py::arg("n") = 10);
}
}  // namespace

pybind11::module_ generate(pybind11::module_& _pymod)
{
    auto _pycov = _pymod.def_submodule("coverage", "Code coverage");

    // Every class exists before any member is bound, so signatures name the Python classes.
    py::class_<code_coverage> _pycov_summary(_pymod, "summary", "Code coverage summary",
                                             whole_records_only<code_coverage>());
    py::class_<code_coverage::data> _pycov_summary_data(
        _pycov_summary, "data", "Code coverage data", whole_records_only<code_coverage::data>());
    py::class_<coverage_data> _pycov_details(_pycov, "details", "Code coverage data",
                                             whole_records_only<coverage_data>());

    define_summary(_pycov_summary);
    define_summary_data(_pycov_summary_data);
    define_details(_pycov_details);
    define_functions(_pycov);
    return _pycov;
}
}  // namespace pyzorvik::pycoverage
