/*
 * Builds the pid/tid prefix and the shortened source path that each PYPROFILE_PRINT line passes to
 * the diagnostic printer.
 */
#include "pyprofile_diag.hpp"

#include "horalith/process/process.hpp"
#include "horalith/process/threading.hpp"

#include <cstring>

namespace pyzorvik::pyprofile
{
std::string pid_tid()
{
    return "[pid=" + std::to_string(hrl::process::get_id()) +
           "][tid=" + std::to_string(hrl::threading::get_id()) + "]";
}

const char* short_source_file(const char* _path)
{
    const char* _pos = std::strstr(_path, "/horalith/");
    // The +1 skips the slash, so "/src/horalith/a.cpp" gives "horalith/a.cpp"; with no match the
    // path is kept whole.
    return _pos ? _pos + 1 : _path;
}
}  // namespace pyzorvik::pyprofile
