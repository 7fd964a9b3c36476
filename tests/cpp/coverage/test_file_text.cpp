/*
 * Checks the text write_coverage produces: a byte-for-byte match with the sample file, repeat
 * calls, the empty case, ratio digits and string escapes. The helpers write a bare summary or one
 * record and cut a single value out by finding its key, so each parameterised case checks only
 * that value.
 */
#include "coverage_samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

using namespace coverage_samples;
using zorvik::coverage::write_coverage;

namespace
{
// The text of the "total" ratio for a summary of `count` over `size`.
std::string written_total(size_t _count, size_t _size)
{
    code_coverage _summary{};
    _summary.count = _count;
    _summary.size  = _size;
    auto _text     = write_coverage(_summary, {});
    // Adding 9 skips the key, its quotes, the colon and the space; the value then runs to the next
    // comma, which the empty-file test shows follows the total.
    auto _begin    = _text.find("\"total\": ") + 9;
    return _text.substr(_begin, _text.find(',', _begin) - _begin);
}

std::string written_module(const std::string& _module)
{
    coverage_data _record{};
    _record.module = _module;
    auto _text     = write_coverage(code_coverage{}, { _record });
    // Ending at a comma followed by a newline, rather than at any comma, keeps a module name that
    // holds a comma whole.
    auto _begin    = _text.find("\"module\": ") + 10;
    return _text.substr(_begin, _text.find(",\n", _begin) - _begin);
}
}  // namespace

TEST(coverage_file_text, matches_the_reference_layout_byte_for_byte)
{
    auto _text = write_coverage(small_summary(), small_details());
    EXPECT_EQ(_text, small_file_text);
    EXPECT_EQ(std::count(_text.begin(), _text.end(), '\n') + 1, 52);
}

TEST(coverage_file_text, is_the_same_every_time)
{
    EXPECT_EQ(write_coverage(small_summary(), small_details()),
              write_coverage(small_summary(), small_details()));
}

TEST(coverage_file_text, empty_records_have_empty_arrays_and_no_record_version)
{
    auto _text = write_coverage(code_coverage{}, {});
    EXPECT_NE(_text.find("\"details\": []"), std::string::npos);
    EXPECT_NE(_text.find("\"modules\": [],"), std::string::npos);
    EXPECT_NE(_text.find("\"total\": NaN,"), std::string::npos);
    EXPECT_NE(_text.find("\"functions\": NaN\n"), std::string::npos);
    size_t _versions = 0;
    // Each search restarts one byte past the previous hit, so every occurrence is counted; two
    // appear when no records are written.
    for(auto _pos = _text.find("cereal_class_version"); _pos != std::string::npos;
        _pos      = _text.find("cereal_class_version", _pos + 1))
        ++_versions;
    EXPECT_EQ(_versions, 2u);
}

struct number_case
{
    size_t      count;
    size_t      size;
    const char* text;
};

class written_ratio : public ::testing::TestWithParam<number_case>
{};

TEST_P(written_ratio, has_at_most_sixteen_decimals)
{
    EXPECT_EQ(written_total(GetParam().count, GetParam().size), GetParam().text);
}

// Decimals are cut after sixteen, not rounded: 1/7 gives 0.1428571428571428, where rounding would
// end in 9. 1 over 10^18 has no digit within sixteen decimals, so it prints 0.0, while 1e-7 takes
// exponent form.
INSTANTIATE_TEST_SUITE_P(
    cases, written_ratio,
    ::testing::Values(number_case{ 0, 1, "0.0" }, number_case{ 1, 2, "0.5" },
                      number_case{ 1, 1, "1.0" }, number_case{ 3, 0, "Infinity" },
                      number_case{ 0, 0, "NaN" }, number_case{ 1, 3, "0.3333333333333333" },
                      number_case{ 1, 7, "0.1428571428571428" },
                      number_case{ 1, 10000000, "1e-7" },
                      number_case{ 1, 1000000000000000000ULL, "0.0" },
                      number_case{ 7, 4, "1.75" }));

struct string_case
{
    std::string value;
    const char* text;
};

class written_string : public ::testing::TestWithParam<string_case>
{};

TEST_P(written_string, escapes_only_quotes_backslashes_and_control_bytes)
{
    EXPECT_EQ(written_module(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    cases, written_string,
    ::testing::Values(string_case{ "plain/path.py", R"("plain/path.py")" },
                      string_case{ "q\"b\\t\t", R"("q\"b\\t\t")" },
                      string_case{ "\b\f\n\r", R"("\b\f\n\r")" },
                      string_case{ std::string{ "\x01\x1f\0", 3 }, R"("\u0001\u001F\u0000")" },
                      string_case{ "caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\"" }));

TEST(coverage_file_text, writes_the_largest_counts_in_full)
{
    coverage_data _record{};
    // The count is written as an integer in all twenty digits; a double could not hold this value
    // exactly.
    _record.count = std::numeric_limits<size_t>::max();
    auto _text    = write_coverage(code_coverage{}, { _record });
    EXPECT_NE(_text.find("\"count\": 18446744073709551615,"), std::string::npos);
}
