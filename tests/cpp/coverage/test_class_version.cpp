/*
 * Checks that a coverage file with every class-version entry removed still loads in full, and that
 * cereal's warning for each class with a missing entry reaches stderr only for the CEREAL_VERBOSE
 * values that turn it on. The variable is set or cleared before each read, and stderr is captured
 * around it.
 */
#include "coverage_samples.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

using namespace coverage_samples;

namespace
{
// The sample file without a single class-version entry.
std::string unversioned_text()
{
    std::string _text = small_file_text;
    // The trailing comma is removed with the entry, so the JSON stays valid; the search restarts
    // from the start after each erase.
    const std::string _entry = "\"cereal_class_version\": 0,";
    for(auto _pos = _text.find(_entry); _pos != std::string::npos; _pos = _text.find(_entry))
        _text.erase(_pos, _entry.size());
    return _text;
}

std::string warning_for(const std::type_info& _type)
{
    // The text must match cereal's message byte for byte, with the type's mangled name from
    // typeid.
    return std::string{ "[cereal] Warning! JSON Parsing failed - provided NVP "
                        "(cereal_class_version) not found :: assuming version 0 for " } +
           _type.name() + " (suppress with CEREAL_VERBOSE=0)\n";
}

std::string read_with_verbosity(const std::optional<std::string>& _verbose,
                                zorvik::coverage::loaded_coverage& _loaded)
{
    if(_verbose)
        setenv("CEREAL_VERBOSE", _verbose->c_str(), 1);
    else
        unsetenv("CEREAL_VERBOSE");
    std::istringstream _iss{ unversioned_text() };
    ::testing::internal::CaptureStderr();
    _loaded = zorvik::coverage::read_coverage(_iss);
    return ::testing::internal::GetCapturedStderr();
}
}  // namespace

struct verbosity_case
{
    std::optional<std::string> value;
    bool                       warns;
};

class class_version_warning : public ::testing::TestWithParam<verbosity_case>
{};

TEST_P(class_version_warning, follows_cereal_verbose)
{
    zorvik::coverage::loaded_coverage _loaded{};
    auto _err = read_with_verbosity(GetParam().value, _loaded);

    // One warning per class, in the order the classes are first read: the summary, its
    // address-list part, then a record.
    auto _expected = warning_for(typeid(code_coverage)) + warning_for(typeid(code_coverage::data)) +
                     warning_for(typeid(coverage_data));
    EXPECT_EQ(_err, GetParam().warns ? _expected : std::string{});

    // a missing entry is no failure: everything is read
    ASSERT_TRUE(_loaded.summary && _loaded.details);
    EXPECT_EQ(_loaded.summary->possible.addresses, small_summary().possible.addresses);
    ASSERT_EQ(_loaded.details->size(), 2u);
    EXPECT_EQ((*_loaded.details)[1].line, 4u);
}

// Unset, or any value with leading digits greater than zero, such as "3abc", " 1" or a number too
// large for an int, gives warnings; "0", negative, empty and non-numeric values silence them.
INSTANTIATE_TEST_SUITE_P(
    cases, class_version_warning,
    ::testing::Values(verbosity_case{ std::nullopt, true }, verbosity_case{ "0", false },
                      verbosity_case{ "-1", false }, verbosity_case{ "", false },
                      verbosity_case{ "word", false }, verbosity_case{ "2", true },
                      verbosity_case{ "3abc", true }, verbosity_case{ " 1", true },
                      verbosity_case{ "99999999999999999999", true }));

TEST(class_version, an_empty_record_list_asks_only_two_classes)
{
    unsetenv("CEREAL_VERBOSE");
    // With an empty details list no record is read, so no coverage_data class is asked for.
    std::istringstream _iss{ R"({"zorvik": {"coverage": {"summary": {"count": 0, "size": 0,
        "covered": {"addresses": [], "modules": [], "functions": []},
        "possible": {"addresses": [], "modules": [], "functions": []}}, "details": []}}})" };
    ::testing::internal::CaptureStderr();
    auto _loaded = zorvik::coverage::read_coverage(_iss);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              warning_for(typeid(code_coverage)) + warning_for(typeid(code_coverage::data)));
    // An empty list is still loaded: details is present and holds nothing.
    EXPECT_TRUE(_loaded.details && _loaded.details->empty());
}
