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

// Never throws for any text: only exhausted memory while parsing leaves it by exception.
loaded_coverage read_coverage(std::istream& _is);
loaded_coverage load_coverage(const std::string& _filename);

// The file's text without its final line feed.
std::string write_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details);

// A name that does not end in ".json" gets it appended.
std::string coverage_file_name(std::string _name);

// Writes the file under the fixed name, creating its parent directories, after a notice on
// standard error; throws std::runtime_error when the file cannot be opened.
void save_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details,
                   std::string _name);
}  // namespace zorvik::coverage
