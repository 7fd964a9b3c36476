// The notice printed on standard error before a file is written for the user.
#pragma once

#include "horalith/log/color.hpp"
#include "horalith/log/project.hpp"
#include "horalith/process/process.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace hrl::operation
{
template <typename Tp, typename ApiT = void>
class file_output_message
{
public:
    file_output_message() = default;
    ~file_output_message()
    {
        // Nothing was printed when generic never ran, so an unused notice leaves standard error
        // untouched.
        if(!m_used) return;
        // The end colour goes before the line feed so the next line starts uncoloured.
        fprintf(stderr, "%s\n", log::color::end());
        fflush(stderr);
    }

    file_output_message(const file_output_message&)            = delete;
    file_output_message& operator=(const file_output_message&) = delete;

    // One file with one label; the label is bracketed by _patch_preamble, so "json" prints as
    // "[json]".
    void operator()(const std::string& _name, std::string&& _preamble, const char* _format)
    {
        generic(std::vector<std::string>{ _name },
                std::vector<std::string>{ std::move(_preamble) }, _format);
    }

protected:
    void generic(const std::vector<std::string>& _filenames,
                 const std::vector<std::string>& _preambles, const char* _format)
    {
        std::string _labels{};
        for(const auto& _preamble : _preambles)
            _labels += _patch_preamble(_preamble);

        std::string _names{};
        for(const auto& _filename : _filenames)
        {
            // Names are quoted and joined, so a and b give 'a' and 'b'.
            if(!_names.empty()) _names += " and ";
            _names += "'" + _filename + "'";
        }

        // Pending standard-error output is flushed before the notice starts.
        fflush(stderr);
        // Only the first call prints the coloured prefix with project name, process id and labels;
        // later calls add just their file names to the same line, with no line feed between.
        if(!m_used)
            fprintf(stderr, "%s[%s][%i]%s> ", log::color::source(), log::project::name,
                    static_cast<int>(process::get_id()), _labels.c_str());
        fprintf(stderr, "Outputting %s", _names.c_str());
        if(_format) fputs(_format, stderr);
        m_used = true;
    }

private:
    static std::string _patch_preamble(std::string _preamble)
    {
        // Each end gets a bracket only if it lacks one: "a]" becomes "[a]", and an empty label
        // becomes "[]".
        if(_preamble.empty() || _preamble.front() != '[') _preamble.insert(0, "[");
        if(_preamble.back() != ']') _preamble += "]";
        return _preamble;
    }

    bool m_used = false;
};
}  // namespace hrl::operation
