/*
 * Merges, summarises and ranks vectors of coverage records, keyed on module, function and address
 * through one hash map type. concat folds the counts of a second vector into the first,
 * get_summary totals counts per key to decide what is covered, and get_top and get_bottom rank by
 * the records' own operator<, which compares count first.
 */
#include "zorvik/library/coverage/merge.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>

namespace zorvik::coverage
{
namespace
{
using key_t = coverage_data::data_tuple_t;

key_t key_of(const coverage_data& _v) { return key_t{ _v.module, _v.function, _v.address }; }

struct key_hash
{
    size_t operator()(const key_t& _key) const
    {
        auto _seed    = std::hash<std::string_view>{}(std::get<0>(_key));
        auto _combine = [&_seed](size_t _h) {
            // Mixes each later field's hash into the running seed with a fixed constant and
            // shifts, so the order of the fields matters.
            _seed ^= _h + 0x9e3779b97f4a7c15ULL + (_seed << 6) + (_seed >> 2);
        };
        _combine(std::hash<std::string_view>{}(std::get<1>(_key)));
        _combine(std::hash<size_t>{}(std::get<2>(_key)));
        return _seed;
    }
};

template <typename Tp>
using key_map_t = std::unordered_map<key_t, Tp, key_hash>;

// operator< compares count first, so descending puts the most executed records first.
bool descending(const coverage_data& _a, const coverage_data& _b) { return _b < _a; }
bool ascending(const coverage_data& _a, const coverage_data& _b) { return _a < _b; }

// Ties are records equal in every field, so ordering only the first `_n` gives the same
// records as sorting everything and cutting.
template <typename CompareT>
coverage_data_vector_t first_in_order(coverage_data_vector_t&& _data, size_t _n, CompareT _cmp)
{
    // When _n reaches the size there is nothing to cut and a full sort gives the same order; an _n
    // of 0 leaves an empty vector.
    if(_n < _data.size())
    {
        auto _last = _data.begin() + static_cast<std::ptrdiff_t>(_n);
        std::partial_sort(_data.begin(), _last, _data.end(), _cmp);
        _data.erase(_last, _data.end());
    }
    else
    {
        std::sort(_data.begin(), _data.end(), _cmp);
    }
    _data.shrink_to_fit();
    return std::move(_data);
}
}  // namespace

coverage_data_vector_t& concat(coverage_data_vector_t& _lhs, coverage_data_vector_t& _rhs)
{
    // Each key maps to its first record in `_lhs`; the views point into `_lhs`, which does not
    // grow until every match has been made.
    key_map_t<size_t> _first_of_key{};
    _first_of_key.reserve(_lhs.size());
    for(size_t _i = 0; _i < _lhs.size(); ++_i)
        _first_of_key.try_emplace(key_of(_lhs[_i]), _i);

    std::vector<const coverage_data*> _new_entries{};
    _new_entries.reserve(_rhs.size());
    for(const auto& _entry : _rhs)
    {
        // Only records that were in _lhs before this loop are matched, so two _rhs records sharing
        // a key that _lhs lacks are both appended, not added together.
        auto _match = _first_of_key.find(key_of(_entry));
        if(_match != _first_of_key.end())
            _lhs[_match->second] += _entry;
        else
            _new_entries.emplace_back(&_entry);
    }

    _lhs.reserve(_lhs.size() + _new_entries.size());
    for(const auto* _entry : _new_entries)
        _lhs.emplace_back(*_entry);
    std::sort(_lhs.begin(), _lhs.end(), descending);
    return _lhs;
}

code_coverage get_summary(const coverage_data_vector_t& _data)
{
    key_map_t<size_t> _totals{};
    _totals.reserve(_data.size());
    for(const auto& _entry : _data)
        _totals[key_of(_entry)] += _entry.count;

    code_coverage _summary{};
    auto          _insert = [](code_coverage::data& _into, const key_t& _key) {
        _into.modules.emplace(std::get<0>(_key));
        _into.functions.emplace(std::get<1>(_key));
        _into.addresses.emplace(std::get<2>(_key));
    };
    for(const auto& [_key, _total] : _totals)
    {
        // A key whose counts are all zero is still possible: it raises size and fills the possible
        // sets, but not the covered ones.
        if(_total > 0)
        {
            ++_summary.count;
            _insert(_summary.covered, _key);
        }
        ++_summary.size;
        _insert(_summary.possible, _key);
    }
    return _summary;
}

coverage_data_vector_t get_top(coverage_data_vector_t _data, size_t _n)
{
    return first_in_order(std::move(_data), _n, descending);
}

coverage_data_vector_t get_bottom(coverage_data_vector_t _data, size_t _n)
{
    return first_in_order(std::move(_data), _n, ascending);
}
}  // namespace zorvik::coverage
