#include "zorvik/library/coverage/file.hpp"

#include "horalith/mpl/policy.hpp"
#include "horalith/operations/types/file_output_message.hpp"
#include "common/path.hpp"

#include <fmt/format.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace zorvik::coverage
{
namespace
{
constexpr std::string_view json_suffix = ".json";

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
    } catch(const std::exception&)
    {
        // the first failure ends the reading; what was read before it stays
    }
    return _result;
}

loaded_coverage load_coverage(const std::string& _filename)
{
    // A NUL would silently shorten the name that is opened.
    if(_filename.find('\0') != std::string::npos) return {};
    std::ifstream _ifs{ _filename };
    if(!_ifs) return {};
    return read_coverage(_ifs);
}

std::string write_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details)
{
    std::ostringstream _oss{};
    {
        auto _ar = hrl::policy::output_archive::get(_oss);
        _ar->setNextName("zorvik");
        _ar->startNode();
        _ar->setNextName("coverage");
        _ar->startNode();
        (*_ar)(cereal::make_nvp("summary", _summary), cereal::make_nvp("details", _details));
        _ar->finishNode();
        _ar->finishNode();
    }
    return std::move(_oss).str();
}

std::string coverage_file_name(std::string _name)
{
    if(_name.ends_with(json_suffix)) return _name;
    return fmt::format("{}{}", _name, json_suffix);
}

void save_coverage(const code_coverage& _summary, const coverage_data_vector_t& _details,
                   std::string _name)
{
    auto _text = write_coverage(_summary, _details);
    _name      = coverage_file_name(std::move(_name));

    std::ofstream _ofs{};
    if(_name.find('\0') != std::string::npos ||
       !common::path::create_parent_dirs_and_open_ofstream(_ofs, _name, std::ios::out))
        throw std::runtime_error("Error opening coverage output file: " + _name);

    hrl::operation::file_output_message<code_coverage>{}(_name, "coverage", nullptr);
    _ofs << _text << "\n";
}
}  // namespace zorvik::coverage
