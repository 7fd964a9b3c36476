// Texts that stand for operating-system data (command-line arguments, file names): they cross
// into C++ as the bytes the system gave.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyzorvik
{
// The bytes `_text` stands for: a str as os.fsencode gives them (the file-system encoding, with
// surrogate escapes turned back into the bytes they stand for), bytes and bytearray as they are.
// A str that cannot be encoded raises UnicodeEncodeError whose reason begins with `_what`;
// anything else is the binding layer's cast error.
std::string os_text(pybind11::handle _text, const char* _what);
}  // namespace pyzorvik
