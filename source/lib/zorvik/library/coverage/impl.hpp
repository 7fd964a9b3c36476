// Operators of the coverage records; inline because every sort of a record list calls them.
#pragma once

#include "zorvik/library/coverage.hpp"

namespace zorvik::coverage
{
inline coverage_data& coverage_data::operator+=(const coverage_data& rhs)
{
    count += rhs.count;
    return *this;
}

inline coverage_data coverage_data::operator+(const coverage_data& rhs) const
{
    auto _sum = *this;
    _sum += rhs;
    return _sum;
}

inline bool coverage_data::operator==(const coverage_data& rhs) const
{
    return address == rhs.address && module == rhs.module && function == rhs.function;
}

inline bool coverage_data::operator!=(const coverage_data& rhs) const { return !(*this == rhs); }

inline bool coverage_data::operator<(const coverage_data& rhs) const
{
    if(count != rhs.count) return count < rhs.count;
    if(auto _c = module.compare(rhs.module); _c != 0) return _c < 0;
    if(auto _c = function.compare(rhs.function); _c != 0) return _c < 0;
    if(address != rhs.address) return address < rhs.address;
    if(line != rhs.line) return line < rhs.line;
    return source.compare(rhs.source) < 0;
}

inline bool coverage_data::operator<=(const coverage_data& rhs) const
{
    return *this == rhs || *this < rhs;
}

// Not the swapped `<`: two records of one entity are never `>` each other.
inline bool coverage_data::operator>(const coverage_data& rhs) const
{
    return !(*this == rhs) && !(*this < rhs);
}

inline bool coverage_data::operator>=(const coverage_data& rhs) const { return !(*this < rhs); }
}  // namespace zorvik::coverage
