// Whose is an exception raised while an argument's repr ran: the repr's own, or one from
// elsewhere (a signal handler, an exception sent to the thread) that only surfaced there.
#pragma once

#include <pybind11/pybind11.h>

namespace pyzorvik::pyprofile
{
// The Python error of an exception from elsewhere leaving the callback: it reaches the program,
// and the profile goes on.
struct exception_from_elsewhere : pybind11::error_already_set
{
    using pybind11::error_already_set::error_already_set;
};

enum class repr_error
{
    own,             // the repr's own error: the argument text is dropped
    from_elsewhere,  // must reach the program
};

// Decides whose the error is after `_call` (PyObject_Repr or PyObject_Str) of `_value` failed,
// and leaves the one to report or raise set. Calls `_call` once more at most.
repr_error settle_call_error(PyObject* _value, PyObject* (*_call)(PyObject*));

// The raised exception, normalised, taken out of the thread's error indicator (null when none
// is set); and back.
PyObject* take_raised_exception();
void      restore_raised_exception(PyObject* _exception);

// `_newer`, with `_older` kept at the end of its context chain; takes both references.
PyObject* chain_exceptions(PyObject* _newer, PyObject* _older);
}  // namespace pyzorvik::pyprofile
