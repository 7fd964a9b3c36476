// Reading and writing coverage files.
#pragma once

#include "zorvik/library/coverage.hpp"

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::coverage
{
using coverage_data_vector_t = std::vector<coverage_data>;

// Both null when the text holds no "zorvik" object with a "coverage" object in it; otherwise
// whatever was read before the first missing key or mistyped value.
struct loaded_coverage
{
    std::unique_ptr<code_coverage>          summary = {};
    std::unique_ptr<coverage_data_vector_t> details = {};
};

// Never throws for any text: only exhausted memory leaves it, as std::bad_alloc.
loaded_coverage read_coverage(std::istream& _is);
// Reads only a regular file; any other name reads as nothing.
loaded_coverage load_coverage(const std::string& _filename);

// The file's text without its final line feed; std::bad_alloc when it cannot be built whole.
std::string write_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details);

// A name that does not end in ".json" gets it appended.
std::string coverage_file_name(std::string _name);

// Replaces the text of the file under the fixed name (see `replace_regular_file`), creating its
// parent directories, then prints a notice on standard error. Throws std::runtime_error when the
// file cannot be opened for writing (or is not a regular file), leaving it as it was, or when it
// cannot be written, or when the thread runs the process's exit handlers. Safe to call from
// several threads, around a fork, and from threads still running while the process exits.
void save_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details,
                   std::string _name);
}  // namespace zorvik::coverage
