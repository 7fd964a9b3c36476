// Reading and writing coverage files.
#pragma once

#include "zorvik/library/coverage.hpp"

#include <chrono>
#include <functional>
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

// How long a load or save waits for another process's lock or lease on the file (a save in place
// by another process, a file server breaking its lease) before it gives up, and how often it
// looks again meanwhile. Nothing is held while it waits: no lock of this library, and the
// caller's `between_waits` runs between looks.
constexpr auto busy_file_wait_limit = std::chrono::seconds{ 5 };
constexpr auto busy_file_wait_step  = std::chrono::milliseconds{ 20 };

// Called between the looks at a file held by another process; may throw to stop waiting (the
// exception leaves the load or save).
using between_waits_t = std::function<void()>;

// Never throws for any text: only exhausted memory leaves it, as std::bad_alloc.
loaded_coverage read_coverage(std::istream& _is);
// Reads only a regular file; any other name reads as nothing. Throws std::runtime_error
// "Error reading coverage file: NAME: locked by another process" when another process's lock or
// lease keeps it from the file for longer than `busy_file_wait_limit`.
loaded_coverage load_coverage(const std::string& _filename, const between_waits_t& _between = {});

// The file's text without its final line feed; std::bad_alloc when it cannot be built whole.
std::string write_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details);

// A name that does not end in ".json" gets it appended.
std::string coverage_file_name(std::string _name);

// Replaces the text of the file under the fixed name (see `replace_regular_file`), creating its
// parent directories, then prints a notice on standard error. Throws std::runtime_error when the
// file cannot be opened for writing (or is not a regular file), leaving it as it was, or when it
// cannot be written, or when the thread runs the process's exit handlers, or when another
// process's lock or lease keeps it from the file for longer than `busy_file_wait_limit`. Safe to
// call from several threads, around a fork, and from threads still running while the process
// exits.
void save_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details,
                   std::string _name, const between_waits_t& _between = {});
}  // namespace zorvik::coverage
