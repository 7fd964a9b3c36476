// Settings read once per process are tested in a child that starts the program afresh.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace support_test
{
inline void use_fresh_process_per_death_test() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Runs a scenario in a fresh child; the child exits 0 when `_scenario` returns true.
template <typename FuncT>
void expect_in_fresh_process(FuncT _scenario)
{
    use_fresh_process_per_death_test();
    EXPECT_EXIT(std::exit(_scenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
}  // namespace support_test
