/*
 * Tests the summary and record types on their own: the ratios a summary reports, its uncovered
 * sets, the sum of two records and all six comparison operators. Ratios are plain divisions of
 * counts or set sizes with no test for zero, so an empty summary gives NaN and a zero divisor
 * under a non-zero count gives infinity. Records compare equal on module, function and address.
 * The < operator orders by count, then by module, function, address, line and source.
 */
#include "zorvik/library/coverage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using zorvik::coverage::code_coverage;
using zorvik::coverage::coverage_data;

namespace
{
coverage_data make_record(size_t _count, std::string _module, std::string _function,
                          size_t _address, size_t _line = 0, std::string _source = {})
{
    // The record's fields run count, address, line, module, function, source; this helper takes
    // the key first and defaults line and source.
    return coverage_data{ _count, _address, _line, std::move(_module), std::move(_function),
                          std::move(_source) };
}

code_coverage make_summary(size_t _count, size_t _size)
{
    code_coverage _summary{};
    _summary.count = _count;
    _summary.size  = _size;
    return _summary;
}
}  // namespace

TEST(code_coverage, default_has_nan_ratios_and_nothing_uncovered)
{
    code_coverage _summary{};
    for(auto _c : { code_coverage::STANDARD, code_coverage::ADDRESS, code_coverage::MODULE,
                    code_coverage::FUNCTION })
    {
        // Both the call operator and get are checked for each kind. All counts and sets are zero
        // or empty, so each ratio is 0/0.
        EXPECT_TRUE(std::isnan(_summary(_c))) << _c;
        EXPECT_TRUE(std::isnan(_summary.get(_c))) << _c;
    }
    EXPECT_TRUE(_summary.get_uncovered_modules().empty());
    EXPECT_TRUE(_summary.get_uncovered_functions().empty());
}

struct ratio_case
{
    size_t count;
    size_t size;
    double expected;
};

class standard_ratio : public ::testing::TestWithParam<ratio_case>
{};

TEST_P(standard_ratio, divides_without_a_zero_test)
{
    auto _case = GetParam();
    EXPECT_EQ(make_summary(_case.count, _case.size).get(code_coverage::STANDARD), _case.expected);
}

// 3/0 gives infinity by plain floating division, and 1/3 must equal 1.0/3.0 exactly, so the result
// matches double division on the counts.
INSTANTIATE_TEST_SUITE_P(
    cases, standard_ratio,
    ::testing::Values(ratio_case{ 3, 0, std::numeric_limits<double>::infinity() },
                      ratio_case{ 7, 4, 1.75 }, ratio_case{ 1, 3, 1.0 / 3.0 },
                      ratio_case{ 1, 2, 0.5 }, ratio_case{ 0, 5, 0.0 }));

TEST(code_coverage, set_ratios_count_set_elements)
{
    code_coverage _summary{};
    _summary.covered.addresses  = { 16 };
    _summary.possible.addresses = { 16, 32, 48, 64 };
    _summary.covered.modules    = { "a", "x" };
    _summary.possible.modules   = { "a" };
    _summary.covered.functions  = { "f" };
    // Each set ratio is covered size over possible size, with no check that one set holds the
    // other. One of 4 addresses gives 0.25, two covered modules over one possible give 2.0, and
    // one function over none gives infinity.
    EXPECT_EQ(_summary.get(code_coverage::ADDRESS), 0.25);
    EXPECT_EQ(_summary.get(code_coverage::MODULE), 2.0);
    EXPECT_EQ(_summary.get(code_coverage::FUNCTION), std::numeric_limits<double>::infinity());
}

TEST(code_coverage, uncovered_sets_are_possible_minus_covered)
{
    code_coverage _summary{};
    _summary.possible.modules   = { "a", "b", "c" };
    _summary.covered.modules    = { "b", "d" };
    _summary.possible.functions = { "f", "g" };
    _summary.covered.functions  = { "f", "g" };
    // d is covered but not possible, so it does not show; equal sets give an empty result.
    EXPECT_EQ(_summary.get_uncovered_modules(), (code_coverage::str_set_t{ "a", "c" }));
    EXPECT_TRUE(_summary.get_uncovered_functions().empty());
}

TEST(coverage_data, sums_wrap_and_keep_the_left_fields)
{
    auto _max = make_record(std::numeric_limits<size_t>::max(), "m", "f", 16);
    auto _one = make_record(1, "m", "f", 16);
    // size_t arithmetic wraps: the largest count plus 1 gives 0 through both + and +=.
    EXPECT_EQ((_max + _one).count, 0u);
    _max += _one;
    EXPECT_EQ(_max.count, 0u);

    auto _a = make_record(5, "m", "f", 16, 10, "s1");
    auto _b = make_record(1, "m", "f", 16, 20, "s2");
    // Counts add, but line and source come from the left operand, so a + b and b + a differ in
    // those fields. The operand a keeps its count of 5.
    auto _ab = _a + _b;
    auto _ba = _b + _a;
    EXPECT_EQ(_ab.count, 6u);
    EXPECT_EQ(_ab.line, 10u);
    EXPECT_EQ(_ab.source, "s1");
    EXPECT_EQ(_ba.count, 6u);
    EXPECT_EQ(_ba.line, 20u);
    EXPECT_EQ(_ba.source, "s2");
    EXPECT_EQ(_a.count, 5u);
}

// Each row: the six results of a OP b, in the order == != < <= > >=.
struct comparison_case
{
    const char*   name;
    coverage_data a;
    coverage_data b;
    bool          eq, ne, lt, le, gt, ge;
};

class record_comparison : public ::testing::TestWithParam<comparison_case>
{};

TEST_P(record_comparison, follows_the_record_orders)
{
    const auto& _c = GetParam();
    EXPECT_EQ(_c.a == _c.b, _c.eq);
    EXPECT_EQ(_c.a != _c.b, _c.ne);
    EXPECT_EQ(_c.a < _c.b, _c.lt);
    EXPECT_EQ(_c.a <= _c.b, _c.le);
    EXPECT_EQ(_c.a > _c.b, _c.gt);
    EXPECT_EQ(_c.a >= _c.b, _c.ge);
}

// rec_a and rec_b share module, function and address but differ in count, line and source; rec_c
// has another module.
const auto rec_a = make_record(5, "m", "f", 16, 10, "s1");
const auto rec_b = make_record(1, "m", "f", 16, 20, "s2");
const auto rec_c = make_record(3, "n", "f", 16);

// For the same-key pair, <= holds both ways, while >= holds only where < does not, so b >= a is
// false even though b == a. The largest count sorts above 1 even against module z, so counts
// compare as unsigned and are compared before the module.
INSTANTIATE_TEST_SUITE_P(
    cases, record_comparison,
    ::testing::Values(
        // same entity, different counts: equal, yet ordered by `<`, never by `>`
        comparison_case{ "a_vs_b", rec_a, rec_b, true, false, false, true, false, true },
        comparison_case{ "b_vs_a", rec_b, rec_a, true, false, true, true, false, false },
        // different keys: `>` is the swapped `<`
        comparison_case{ "a_vs_c", rec_a, rec_c, false, true, false, false, true, true },
        comparison_case{ "c_vs_b", rec_c, rec_b, false, true, false, false, true, true },
        comparison_case{ "identical", rec_a, rec_a, true, false, false, true, false, true },
        // equal counts: module names bytewise
        comparison_case{ "upper_before_lower", make_record(1, "B", "f", 0),
                         make_record(1, "a", "f", 0), false, true, true, true, false, false },
        comparison_case{ "prefix_first", make_record(1, "ab", "f", 0),
                         make_record(1, "abc", "f", 0), false, true, true, true, false, false },
        comparison_case{ "high_byte_after_ascii", make_record(1, "\xc3\xa9", "f", 0),
                         make_record(1, "z", "f", 0), false, true, false, false, true, true },
        // then function, address, line and source
        comparison_case{ "function", make_record(1, "m", "f", 9), make_record(1, "m", "g", 0),
                         false, true, true, true, false, false },
        comparison_case{ "address", make_record(1, "m", "f", 8), make_record(1, "m", "f", 9),
                         false, true, true, true, false, false },
        comparison_case{ "line", make_record(1, "m", "f", 8, 2), make_record(1, "m", "f", 8, 1),
                         true, false, false, true, false, true },
        comparison_case{ "source", make_record(1, "m", "f", 8, 1, "a"),
                         make_record(1, "m", "f", 8, 1, "b"), true, false, true, true, false,
                         false },
        comparison_case{ "count_as_unsigned",
                         make_record(std::numeric_limits<size_t>::max(), "a", "f", 0),
                         make_record(1, "z", "f", 0), false, true, false, false, true, true }),
    [](const auto& _info) { return std::string{ _info.param.name }; });
