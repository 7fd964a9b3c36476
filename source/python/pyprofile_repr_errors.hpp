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

// Decides whose the exception being raised is, after the repr of `_value` failed, and leaves
// the one to report or raise set. May call the repr again.
repr_error settle_repr_error(PyObject* _value);

// The raised exception, normalised, taken out of the thread's error indicator; and back.
PyObject* take_raised_exception();
void      restore_raised_exception(PyObject* _exception);
}  // namespace pyzorvik::pyprofile
