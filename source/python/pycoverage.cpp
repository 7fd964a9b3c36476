// The submodule `coverage` and the class `summary`: coverage records seen from Python.
#include "pycoverage.hpp"

#include "zorvik/library/coverage.hpp"
#include "zorvik/library/coverage/file.hpp"
#include "zorvik/library/coverage/merge.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

namespace py = pybind11;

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

// Bytes may be assigned that are not UTF-8; the assignment must not fail after storing them.
py::str setter_result(const std::string& _value)
{
    auto* _text = PyUnicode_DecodeUTF8(_value.data(), static_cast<Py_ssize_t>(_value.size()),
                                       "surrogateescape");
    if(_text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(_text);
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
            _obj.*_field = _value;
            return setter_result(_obj.*_field);
        },
        py::is_method(_cls), _doc);
    _cls.def_property(_name, _getter, _setter, _doc);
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

void define_functions(py::module_& _pycov)
{
    // The new summary and list belong to Python from here on; null becomes None.
    auto _load_coverage = [](const std::string& _inp) {
        auto _loaded = zorvik::coverage::load_coverage(_inp);
        return std::make_pair(_loaded.summary.release(), _loaded.details.release());
    };
    auto _save_coverage = [](code_coverage* _summary, coverage_data_vector_t* _details,
                             std::string _name) {
        zorvik::coverage::save_coverage(*_summary, *_details, std::move(_name));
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

    _pycov.def("load", _load_coverage, "Load code coverage data",
               py::return_value_policy::take_ownership);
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
    py::class_<code_coverage>       _pycov_summary(_pymod, "summary", "Code coverage summary");
    py::class_<code_coverage::data> _pycov_summary_data(_pycov_summary, "data",
                                                        "Code coverage data");
    py::class_<coverage_data>       _pycov_details(_pycov, "details", "Code coverage data");

    define_summary(_pycov_summary);
    define_summary_data(_pycov_summary_data);
    define_details(_pycov_details);
    define_functions(_pycov);
    return _pycov;
}
}  // namespace pyzorvik::pycoverage
