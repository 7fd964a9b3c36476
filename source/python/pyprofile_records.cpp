#include "pyprofile_records.hpp"

#include "pyprofile_labels.hpp"
#include "pyprofile_thread_state.hpp"

#include "dl/dl.hpp"

#include <pybind11/pybind11.h>

namespace pyzorvik::pyprofile
{
namespace
{
constexpr size_t annotation_count = 6;

annotation_copy take_annotations(PyFrameObject* _frame, PyCodeObject* _code, const std::string& _full)
{
    return { _full,
             { get_frame_lineno(_frame), get_frame_lasti(_frame), _code->co_argcount,
               _code->co_nlocals, _code->co_stacksize } };
}

// Points the annotation values at `_values`, which must outlive the region call. The runtime
// only reads through them.
void point_annotations(annotations_t& _notes, const annotation_copy& _values)
{
    _notes[0].value = const_cast<char*>(_values.file.c_str());
    for(size_t i = 1; i < annotation_count; ++i)
        _notes[i].value = const_cast<int32_t*>(&_values.ints[i - 1]);
}

// Closes the region of `_label`; with `_values`, passing that push's annotation values.
void pop_region(const std::string& _label, const annotation_copy* _values)
{
    if(_label.empty()) return;  // its push opened no region
    if(!_values)
    {
        zorvik_pop_category_region_python(_label.c_str(), nullptr, annotation_count);
        return;
    }
    // Names and types come from the thread's set; the values are this push's own copies.
    annotations_t _notes = this_thread().annotations;
    point_annotations(_notes, *_values);
    zorvik_pop_category_region_python(_label.c_str(), _notes.data(), annotation_count);
}

// Releases a record's frame once its pop is done: the last reference to a frame that returned
// unseen frees its locals, whose finalizers run Python code.
struct frame_release
{
    PyObject* frame;
    ~frame_release() { Py_DECREF(frame); }
};
}  // namespace

void pop_newest(thread_state& _state)
{
    // Taken off the stack before it runs: code the runtime runs inside the pop may finalize the
    // profiler and so clear the stack. A label lives as long as its thread, so without
    // annotations there is nothing else to keep.
    auto&               _newest = _state.records.back();
    const frame_release _release{ _newest.frame };
    if(!_newest.notes)
    {
        const auto* _label = _newest.label;
        _state.records.pop_back();
        return pop_region(*_label, nullptr);
    }
    auto        _notes = std::move(*_newest.notes);
    const auto* _label = _newest.label;
    _state.records.pop_back();
    pop_region(*_label, &_notes);
}

void profiler_call(thread_state& _state, PyFrameObject* _frame, bool _native, PyCodeObject* _code,
                   const std::string& _full, const std::string& _label, bool _annotate)
{
    auto* _held = reinterpret_cast<PyObject*>(_frame);
    if(_label.empty() || !_annotate)
    {
        _state.records.push_back(pop_action{ &_label, _held, _native, std::nullopt });
        Py_INCREF(_held);
        // An empty label opens no region, but its record pairs with the return all the same.
        if(!_label.empty())
            zorvik_push_category_region_python(_label.c_str(), nullptr, annotation_count);
        return;
    }
    // The push reads values of its own: code the runtime runs inside the call may finalize the
    // profiler and so free the record's copies.
    auto _values = take_annotations(_frame, _code, _full);
    _state.records.push_back(pop_action{ &_label, _held, _native, _values });
    Py_INCREF(_held);
    point_annotations(_state.annotations, _values);
    zorvik_push_category_region_python(_label.c_str(), _state.annotations.data(), annotation_count);
}

void pop_stale_records(thread_state& _state, PyFrameObject* _frame)
{
    const auto& _records = _state.records;
    for(size_t _pos = _records.size(); _pos-- > 0;)
    {
        if(_records[_pos].frame != reinterpret_cast<PyObject*>(_frame) || _records[_pos].native) continue;
        // Each pop may run code that finalizes the profiler and empties the stack.
        while(_pos < _records.size()) pop_newest(_state);
        return;
    }
}

void drop_records(thread_state& _state)
{
    // Taken off first: releasing a frame may run Python code that pushes or drops records.
    auto _dropped = std::move(_state.records);
    _state.records.clear();
    for(auto& _record : _dropped) Py_DECREF(_record.frame);
}
}  // namespace pyzorvik::pyprofile
