// The colour mode that a test's registration states beside the monochrome switch it sets
// (ZORVIK_TEST_COLOURS "on" or "off"), so that a test checks the switch's reading against it
// instead of working the mode out again from the switch.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

namespace support_test
{
inline constexpr const char* kUnregisteredColours =
    "no colour mode stated: run through ctest, whose registrations set ZORVIK_TEST_COLOURS";

// True for colours, false for monochrome; empty when the program runs without a registration.
inline std::optional<bool> registered_colours()
{
    const char* _mode = std::getenv("ZORVIK_TEST_COLOURS");
    if(_mode == nullptr) return std::nullopt;
    return std::string_view{ _mode } == "on";
}
}  // namespace support_test
