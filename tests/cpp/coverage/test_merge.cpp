/*
 * Checks the record list operations against slow, obvious versions. concat is compared with a
 * linear-search merge over 200 seeded random list pairs. get_top and get_bottom are compared with
 * cuts of a fully sorted list, and get_summary with a small hand-made list. Records are compared
 * through a tuple of all six fields, because the record's own == looks at module, function and
 * address only.
 */
#include "zorvik/library/coverage/merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

using zorvik::coverage::coverage_data;
using zorvik::coverage::coverage_data_vector_t;

namespace
{
auto fields(const coverage_data& _v)
{
    // std::tie makes a tuple of references, so == compares every field in turn, count included.
    return std::tie(_v.count, _v.address, _v.line, _v.module, _v.function, _v.source);
}

void expect_identical(const coverage_data_vector_t& _a, const coverage_data_vector_t& _b)
{
    ASSERT_EQ(_a.size(), _b.size());
    for(size_t _i = 0; _i < _a.size(); ++_i)
        EXPECT_TRUE(fields(_a[_i]) == fields(_b[_i])) << "at " << _i;
}

// The merge done the slow way: a linear search of the first list for every record.
coverage_data_vector_t reference_concat(coverage_data_vector_t _lhs, coverage_data_vector_t _rhs)
{
    auto _descending = [](const coverage_data& _a, const coverage_data& _b) { return _b < _a; };
    std::sort(_rhs.begin(), _rhs.end(), _descending);
    coverage_data_vector_t _new_entries{};
    for(const auto& _r : _rhs)
    {
        // Matches use the record's ==, so only the key fields decide. The first match in the first
        // list takes the sum, and a record with no match is set aside.
        auto _match = std::find(_lhs.begin(), _lhs.end(), _r);
        if(_match != _lhs.end())
            *_match += _r;
        else
            _new_entries.push_back(_r);
    }
    // These are appended only after the loop, so a later record of the second list never merges
    // into one of them.
    _lhs.insert(_lhs.end(), _new_entries.begin(), _new_entries.end());
    std::sort(_lhs.begin(), _lhs.end(), _descending);
    return _lhs;
}

// Few modules, functions and addresses, so keys repeat within and across lists.
coverage_data_vector_t random_records(std::mt19937_64& _rng, size_t _n)
{
    std::uniform_int_distribution<int> _small{ 0, 3 };
    std::uniform_int_distribution<size_t> _count{ 0, 5 };
    coverage_data_vector_t _v{};
    for(size_t _i = 0; _i < _n; ++_i)
        _v.push_back(coverage_data{ _count(_rng), static_cast<size_t>(_small(_rng)),
                                    static_cast<size_t>(_small(_rng)),
                                    "m" + std::to_string(_small(_rng)),
                                    "f" + std::to_string(_small(_rng)),
                                    "s" + std::to_string(_small(_rng)) });
    return _v;
}
}  // namespace

TEST(coverage_concat, gives_the_same_records_as_a_linear_search)
{
    std::mt19937_64 _rng{ 42 };
    for(size_t _round = 0; _round < 200; ++_round)
    {
        // Sizes run from 0 to 39 and differ between the two lists: round 1 gives 1 and 7, and
        // round 6 gives 6 and 2.
        auto _lhs      = random_records(_rng, _round % 40);
        auto _rhs      = random_records(_rng, (_round * 7) % 40);
        auto _expected = reference_concat(_lhs, _rhs);
        expect_identical(zorvik::coverage::concat(_lhs, _rhs), _expected);
    }
}

TEST(coverage_ranking, cuts_the_fully_sorted_list)
{
    std::mt19937_64 _rng{ 7 };
    auto _data = random_records(_rng, 300);
    auto _ascending = _data;
    std::sort(_ascending.begin(), _ascending.end());
    auto _descending = _ascending;
    std::reverse(_descending.begin(), _descending.end());
    // 1000 is more than the 300 records, so _keep clamps it and the whole sorted list is expected.
    for(size_t _n : { 0, 1, 10, 299, 300, 1000 })
    {
        auto _keep = std::min<size_t>(_n, _data.size());
        expect_identical(zorvik::coverage::get_bottom(_data, _n),
                         coverage_data_vector_t(_ascending.begin(), _ascending.begin() + _keep));
        expect_identical(zorvik::coverage::get_top(_data, _n),
                         coverage_data_vector_t(_descending.begin(), _descending.begin() + _keep));
    }
}

TEST(coverage_summary, counts_distinct_keys_once)
{
    // The first two records differ only in line, source and count, so they share a key. Three
    // distinct keys give size 3. The two keys with a record counted above zero give count 2, even
    // though one m1 record has count 0.
    coverage_data_vector_t _data{
        { 0, 16, 1, "m1", "f", "a" }, { 2, 16, 2, "m1", "f", "b" }, { 1, 16, 0, "m2", "f", "" },
        { 0, 32, 0, "m3", "g", "" }
    };
    auto _summary = zorvik::coverage::get_summary(_data);
    EXPECT_EQ(_summary.count, 2u);
    EXPECT_EQ(_summary.size, 3u);
    using str_set_t = zorvik::coverage::code_coverage::str_set_t;
    EXPECT_EQ(_summary.covered.modules, (str_set_t{ "m1", "m2" }));
    EXPECT_EQ(_summary.covered.functions, (str_set_t{ "f" }));
    EXPECT_EQ(_summary.covered.addresses, (zorvik::coverage::code_coverage::int_set_t{ 16 }));
    EXPECT_EQ(_summary.possible.modules, (str_set_t{ "m1", "m2", "m3" }));
    EXPECT_EQ(_summary.possible.functions, (str_set_t{ "f", "g" }));
    EXPECT_EQ(_summary.possible.addresses, (zorvik::coverage::code_coverage::int_set_t{ 16, 32 }));
}
