/*
 * Turns a coverage summary into ratios of covered to possible entries per category, and lists the
 * modules or functions that were possible but never covered.
 */
#include "zorvik/library/coverage.hpp"

namespace zorvik::coverage
{
namespace
{
template <typename Tp>
std::set<Tp> get_uncovered(const std::set<Tp>& _covered, const std::set<Tp>& _possible)
{
    std::set<Tp> _v{};
    for(const auto& _entry : _possible)
        if(_covered.find(_entry) == _covered.end()) _v.emplace_hint(_v.end(), _entry);
    return _v;
}

double ratio(size_t _numerator, size_t _denominator)
{
    return static_cast<double>(_numerator) / static_cast<double>(_denominator);
}
}  // namespace

double code_coverage::operator()(Category _c) const
{
    switch(_c)
    {
        case STANDARD: return ratio(count, size);
        case ADDRESS: return ratio(covered.addresses.size(), possible.addresses.size());
        case MODULE: return ratio(covered.modules.size(), possible.modules.size());
        case FUNCTION: return ratio(covered.functions.size(), possible.functions.size());
    }
    // A category outside the switch gets 0.0/0.0, which is NaN in IEEE arithmetic; any category
    // with an empty denominator gives NaN or infinity likewise.
    return ratio(0, 0);
}

double code_coverage::get(Category _c) const { return (*this)(_c); }

code_coverage::str_set_t code_coverage::get_uncovered_modules() const
{
    return get_uncovered(covered.modules, possible.modules);
}

code_coverage::str_set_t code_coverage::get_uncovered_functions() const
{
    return get_uncovered(covered.functions, possible.functions);
}
}  // namespace zorvik::coverage
