// Merging, summarising and ranking lists of coverage records.
#pragma once

#include "zorvik/library/coverage.hpp"
#include "zorvik/library/coverage/file.hpp"

#include <cstddef>

namespace zorvik::coverage
{
// Adds each record of `_rhs` to the first record of `_lhs` with its key, appends the records
// whose key `_lhs` lacks, and leaves `_lhs` in descending order.
coverage_data_vector_t& concat(coverage_data_vector_t& _lhs, coverage_data_vector_t& _rhs);

// One entry per distinct key; an entry is covered when the counts of its key sum to more than 0.
code_coverage get_summary(const coverage_data_vector_t& _data);

// The first `_n` records in descending (top) or ascending (bottom) order.
coverage_data_vector_t get_top(coverage_data_vector_t _data, size_t _n);
coverage_data_vector_t get_bottom(coverage_data_vector_t _data, size_t _n);
}  // namespace zorvik::coverage
