// Texts that stand for operating-system data (command-line arguments, file names): they cross
// into C++ as the bytes the system gave.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace pyzorvik
{
// The bytes `_text` stands for: a str as os.fsencode gives them (the file-system encoding, with
// surrogate escapes turned back into the bytes they stand for), bytes and bytearray as they are,
// a path object (os.PathLike) as the str or bytes its __fspath__ returns.
// A str that cannot be encoded raises UnicodeEncodeError whose reason begins with `_what`;
// anything else is the binding layer's cast error.
std::string os_text(pybind11::handle _text, const char* _what);

// A parameter that takes such a text; Python sees it as str. `What` names it in errors.
template <const char* What>
struct os_string
{
    std::string bytes;
};
}  // namespace pyzorvik

namespace pybind11::detail
{
template <const char* What>
struct type_caster<pyzorvik::os_string<What>>
{
    PYBIND11_TYPE_CASTER(pyzorvik::os_string<What>, const_name("str"));

    // Anything but a text is refused, so that another overload can take it; a text that cannot
    // be encoded raises at once.
    bool load(handle _src, bool)
    {
        auto* _ptr = _src.ptr();
        if(!PyUnicode_Check(_ptr) && !PyBytes_Check(_ptr) && !PyByteArray_Check(_ptr)) return false;
        value.bytes = pyzorvik::os_text(_src, What);
        return true;
    }
};
}  // namespace pybind11::detail
