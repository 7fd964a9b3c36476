// Records shared by the coverage tests.
#pragma once

#include "zorvik/library/coverage.hpp"
#include "zorvik/library/coverage/file.hpp"

namespace coverage_samples
{
using zorvik::coverage::code_coverage;
using zorvik::coverage::coverage_data;
using zorvik::coverage::coverage_data_vector_t;

// count 1 of size 2, address 16 of 16 and 32 covered, no names
inline code_coverage small_summary()
{
    // Fields not set here stay value-initialised, so covered and possible carry no modules or
    // functions.
    code_coverage _summary{};
    _summary.count              = 1;
    _summary.size               = 2;
    _summary.covered.addresses  = { 16 };
    _summary.possible.addresses = { 16, 32 };
    return _summary;
}

inline coverage_data_vector_t small_details()
{
    coverage_data _first{};
    _first.count   = 1;
    _first.line    = 3;
    _first.address = 16;
    // The second record's count stays 0 from value-initialisation, matching "count": 0 in the text
    // below.
    coverage_data _second{};
    _second.line    = 4;
    _second.address = 32;
    return { _first, _second };
}

// The class version appears only at the first occurrence of each class, so the second record has
// none. Addresses 0.5 is 1 covered of 2 possible; modules and functions, with empty lists on both
// sides, show NaN.
inline const char* const small_file_text = R"({
 "zorvik": {
  "coverage": {
   "summary": {
    "cereal_class_version": 0,
    "count": 1,
    "size": 2,
    "covered": {
     "cereal_class_version": 0,
     "addresses": [
      16
     ],
     "modules": [],
     "functions": []
    },
    "possible": {
     "addresses": [
      16,
      32
     ],
     "modules": [],
     "functions": []
    },
    "coverage": {
     "total": 0.5,
     "addresses": 0.5,
     "modules": NaN,
     "functions": NaN
    }
   },
   "details": [
    {
     "cereal_class_version": 0,
     "count": 1,
     "line": 3,
     "address": 16,
     "module": "",
     "function": "",
     "source": ""
    },
    {
     "count": 0,
     "line": 4,
     "address": 32,
     "module": "",
     "function": "",
     "source": ""
    }
   ]
  }
 }
})";
}  // namespace coverage_samples
