// Coverage summary and per-entity coverage records, with their layout in a coverage file.
#pragma once

#include <cereal/cereal.hpp>
#include <cereal/types/set.hpp>
#include <cereal/types/vector.hpp>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace zorvik::coverage
{
struct code_coverage
{
    using int_set_t = std::set<unsigned long>;
    using str_set_t = std::set<std::string>;

    enum Category : unsigned int
    {
        STANDARD = 0,
        ADDRESS  = 1,
        MODULE   = 2,
        FUNCTION = 3
    };

    struct data
    {
        int_set_t addresses = {};
        str_set_t modules   = {};
        str_set_t functions = {};

        template <typename ArchiveT>
        void serialize(ArchiveT& ar, const unsigned int /*version*/)
        {
            ar(cereal::make_nvp("addresses", addresses), cereal::make_nvp("modules", modules),
               cereal::make_nvp("functions", functions));
        }
    };

    size_t count    = 0;
    size_t size     = 0;
    data   covered  = {};
    data   possible = {};

    // No zero test on purpose: 0/0 is NaN and n/0 is infinity.
    double operator()(Category _c) const;
    double get(Category _c) const;

    str_set_t get_uncovered_modules() const;
    str_set_t get_uncovered_functions() const;

    template <typename ArchiveT>
    void serialize(ArchiveT& ar, const unsigned int /*version*/)
    {
        ar(cereal::make_nvp("count", count), cereal::make_nvp("size", size),
           cereal::make_nvp("covered", covered), cereal::make_nvp("possible", possible));
        // The ratios are written for readers of the file and never read back.
        if constexpr(ArchiveT::is_saving::value)
        {
            ar.setNextName("coverage");
            ar.startNode();
            ar(cereal::make_nvp("total", get(STANDARD)),
               cereal::make_nvp("addresses", get(ADDRESS)),
               cereal::make_nvp("modules", get(MODULE)),
               cereal::make_nvp("functions", get(FUNCTION)));
            ar.finishNode();
        }
    }
};

struct coverage_data
{
    using data_tuple_t = std::tuple<std::string_view, std::string_view, size_t>;

    size_t      count    = 0;
    size_t      address  = 0;
    size_t      line     = 0;
    std::string module   = {};
    std::string function = {};
    std::string source   = {};

    coverage_data& operator+=(const coverage_data& rhs);
    coverage_data  operator+(const coverage_data& rhs) const;

    // Equality is identity of the entity (module, function, address); the orderings look at
    // every field, starting with the count, so they deliberately disagree with equality.
    bool operator==(const coverage_data& rhs) const;
    bool operator!=(const coverage_data& rhs) const;
    bool operator<(const coverage_data& rhs) const;
    bool operator<=(const coverage_data& rhs) const;
    bool operator>(const coverage_data& rhs) const;
    bool operator>=(const coverage_data& rhs) const;

    template <typename ArchiveT>
    void serialize(ArchiveT& ar, const unsigned int /*version*/)
    {
        ar(cereal::make_nvp("count", count), cereal::make_nvp("line", line),
           cereal::make_nvp("address", address), cereal::make_nvp("module", module),
           cereal::make_nvp("function", function), cereal::make_nvp("source", source));
    }
};
}  // namespace zorvik::coverage

#include "zorvik/library/coverage/impl.hpp"
