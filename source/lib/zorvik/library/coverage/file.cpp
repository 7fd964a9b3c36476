#include "zorvik/library/coverage/file.hpp"

#include "horalith/mpl/policy.hpp"
#include "horalith/operations/types/file_output_message.hpp"
#include "common/path.hpp"
#include "zorvik/library/coverage/regular_file.hpp"
#include "zorvik/library/coverage/file_work.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <istream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zorvik::coverage
{
namespace
{
constexpr std::string_view json_suffix = ".json";

std::runtime_error cannot_open(const std::string& _name)
{
    return std::runtime_error{ "Error opening coverage output file: " + _name };
}

// The document without its final line feed.
void write_document(std::ostream& _os, const code_coverage& _summary,
                    const coverage_data_vector_t& _details)
{
    auto _ar = hrl::policy::output_archive::get(_os);
    _ar->setNextName("zorvik");
    _ar->startNode();
    _ar->setNextName("coverage");
    _ar->startNode();
    (*_ar)(cereal::make_nvp("summary", _summary), cereal::make_nvp("details", _details));
    _ar->finishNode();
    _ar->finishNode();
}

// What one attempt at a file came to, and whether another process kept it from the file.
template <typename ResultT>
struct attempt
{
    ResultT result = {};
    bool    busy   = false;
};

// Runs `_attempt` until it is not kept from the file by another process, or the wait's limit
// is reached; each attempt takes and leaves the file-work guard itself, so neither a fork nor
// the exit ever waits for another process.
template <typename AttemptT>
auto retried_while_busy(AttemptT&& _attempt, const between_waits_t& _between)
{
    const auto _deadline = std::chrono::steady_clock::now() + busy_file_wait_limit;
    for(;;)
    {
        auto _result = _attempt();
        if(!_result.busy || std::chrono::steady_clock::now() >= _deadline) return _result;
        std::this_thread::sleep_for(busy_file_wait_step);
        if(_between) _between();
    }
}

void read_records(hrl::archive::json_input& _ar, loaded_coverage& _result)
{
    _ar.set_next_name("zorvik");
    _ar.start_object();
    _ar.set_next_name("coverage");
    _ar.start_object();
    _result.summary = std::make_unique<code_coverage>();
    _result.details = std::make_unique<coverage_data_vector_t>();
    _ar(cereal::make_nvp("summary", *_result.summary));
    _ar(cereal::make_nvp("details", *_result.details));
}
}  // namespace

loaded_coverage read_coverage(std::istream& _is)
{
    loaded_coverage _result{};
    auto            _ar = hrl::policy::input_archive::get(_is);
    try
    {
        read_records(*_ar, _result);
    } catch(const std::bad_alloc&)
    {
        // records cut short by exhausted memory would pass for a shorter file
        throw;
    } catch(const std::exception&)
    {
        // the first failure ends the reading; what was read before it stays
    }
    return _result;
}

loaded_coverage load_coverage(const std::string& _filename, const between_waits_t& _between)
{
    // A NUL would silently shorten the name that is opened.
    if(_filename.find('\0') != std::string::npos) return {};
    using attempt_t = attempt<loaded_coverage>;
    auto _done      = retried_while_busy(
        [&]() {
            // Reading needs nothing that the exit destroys; the guard only keeps a fork waiting.
            file_work_in_progress _work{};
            auto                  _file = regular_file_input::open(_filename);
            if(!_file) return attempt_t{ {}, errno == EWOULDBLOCK };
            std::istream _is{ _file.get() };
            return attempt_t{ read_coverage(_is), false };
        },
        _between);
    if(_done.busy)
        throw std::runtime_error(
            fmt::format("Error reading coverage file: {}: locked by another process", _filename));
    return std::move(_done.result);
}

std::string write_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details)
{
    std::ostringstream _oss{};
    write_document(_oss, _summary, _details);
    // A string stream that cannot grow only marks itself bad, leaving the text cut short.
    if(!_oss) throw std::bad_alloc{};
    return std::move(_oss).str();
}

std::string coverage_file_name(std::string _name)
{
    if(_name.ends_with(json_suffix)) return _name;
    return fmt::format("{}{}", _name, json_suffix);
}

void save_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details,
                   std::string _name, const between_waits_t& _between)
{
    _name = coverage_file_name(std::move(_name));
    using attempt_t = attempt<replace_failure>;
    auto _done      = retried_while_busy(
        [&]() {
            file_work_in_progress _work{};
            if(_work.process_exiting())
                throw std::runtime_error(fmt::format(
                    "Error writing coverage output file: {}: the process is exiting", _name));
            auto _error = std::error_code{};
            if(_name.find('\0') != std::string::npos ||
               !common::path::ensure_parent_directory(_name, _error))
                throw cannot_open(_name);
            // The text goes straight into the file, never whole into memory.
            auto _failure = replace_regular_file(_name, [&](std::ostream& _os) {
                write_document(_os, _summary, _details);
                _os << '\n';
            });
            return attempt_t{ _failure, _failure.stage == replace_failure::busy };
        },
        _between);
    const auto& _failure = _done.result;
    if(_done.busy)
        throw std::runtime_error(fmt::format(
            "Error writing coverage output file: {}: locked by another process", _name));
    if(_failure.stage == replace_failure::opening) throw cannot_open(_name);
    if(_failure)
        throw std::runtime_error(fmt::format("Error writing coverage output file: {}: {}", _name,
                                             std::strerror(_failure.error_number)));

    // Only a complete file is announced.
    hrl::operation::file_output_message<code_coverage>{}(_name, "coverage", nullptr);
}
}  // namespace zorvik::coverage
