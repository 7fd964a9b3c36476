// Feeds one text through the coverage-file reader, as coverage.load does, and writes back what
// was read.
#pragma once

#include "zorvik/library/coverage/file.hpp"

#include <sstream>
#include <string>

inline void read_and_rewrite(const std::string& _text)
{
    std::istringstream _is{ _text };
    auto               _loaded = zorvik::coverage::read_coverage(_is);
    if(_loaded.summary && _loaded.details)
        (void) zorvik::coverage::write_coverage(*_loaded.summary, *_loaded.details);
}
