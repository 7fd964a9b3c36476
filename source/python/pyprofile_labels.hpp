// Frame accessors, the argument text and the region labels, interned per thread.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <string>

namespace pyzorvik::pyprofile
{
struct config;

// The frame's code object, as a new reference.
PyCodeObject* get_frame_code(PyFrameObject* frame);
int           get_frame_lineno(PyFrameObject* frame);
int           get_frame_lasti(PyFrameObject* frame);

// The frame's code object, borrowed: the frame holds it as long as the frame lives.
PyCodeObject* get_frame_code_borrowed(PyFrameObject* _frame);

// The frame's arguments as `inspect` formats them, e.g. "(a=1, b='x')". A repr's own error gives
// the empty text; an exception from elsewhere raised in a repr leaves as exception_from_elsewhere.
std::string get_args(const config& _config, PyFrameObject* _frame);

// The region label for the frame under the thread's label switches.
std::string get_label(const config& _config, PyFrameObject* _frame, const std::string& _funcname,
                      const std::string& _filename, const std::string& _fullpath);

// True when the label depends on nothing but the code object (no arguments, no line).
bool label_is_code_only(const config& _config);

// The stored copy of a label that depends only on the code object and its line: one for the
// process, kept for good.
const std::string& intern_label(const std::string& _label);

// The thread's stored copy of a label with argument text, which lives as long as the thread.
const std::string& intern_thread_label(const std::string& _label);
}  // namespace pyzorvik::pyprofile
