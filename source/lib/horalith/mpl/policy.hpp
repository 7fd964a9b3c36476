// How the toolkit makes the archives of its JSON files.
#pragma once

#include "horalith/mpl/json_input_archive.hpp"

#include <cereal/archives/json.hpp>

#include <istream>
#include <memory>
#include <ostream>

namespace hrl
{
namespace project
{
struct horalith;
}  // namespace project

namespace policy
{
// Pretty JSON with a one-blank indent; NaN and infinities are written as tokens.
struct output_archive
{
    using project_t = project::horalith;
    using type      = cereal::JSONOutputArchive;

    static constexpr int      precision     = 16;
    static constexpr auto     indent_char   = type::Options::IndentChar::space;
    static constexpr unsigned indent_length = 1;

    static std::shared_ptr<type> get(std::ostream& _os)
    {
        return std::make_shared<type>(_os, type::Options{ precision, indent_char, indent_length });
    }
};

// Parses the whole stream before the first key is looked up.
struct input_archive
{
    using project_t = project::horalith;
    using type      = archive::json_input;

    static std::shared_ptr<type> get(std::istream& _is) { return std::make_shared<type>(_is); }
};
}  // namespace policy
}  // namespace hrl
