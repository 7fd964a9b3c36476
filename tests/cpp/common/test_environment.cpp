/*
 * Tests the environment helpers: a lookup falls back only when a variable is unset, a write
 * replaces a value only with the override flag, and every lookup reads the live environment. A
 * policy whose getenv fails the test shows that null or empty names never reach a lookup.
 */
#include "common/env_vars.hpp"
#include "common/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{
using zorvik::common::get_env;
using zorvik::common::set_env;

constexpr const char* kVar = "ZORVIK_TEST_ENVIRONMENT_VALUE";

class EnvironmentTest : public ::testing::Test
{
protected:
    // Cleared before and after each test, so no test sees a value left by another.
    void SetUp() override { unsetenv(kVar); }
    void TearDown() override { unsetenv(kVar); }
};

// A policy that fails the test if the environment is consulted at all.
struct untouchable_env
{
    static char* getenv(const char*)
    {
        ADD_FAILURE() << "environment consulted";
        return nullptr;
    }
    // Reports failure on any write, though no test here writes through this policy.
    static int setenv(const char*, const char*, int) { return -1; }
};
}  // namespace

TEST_F(EnvironmentTest, NullOrEmptyNameGivesFallbackWithoutLookup)
{
    using env_t = zorvik::common::environment<untouchable_env>;
    EXPECT_EQ(env_t::get_env(nullptr, std::string{ "fb" }), "fb");
    EXPECT_EQ(env_t::get_env("", std::string{ "fb" }), "fb");
}

TEST_F(EnvironmentTest, UnsetGivesFallbackAndSetGivesValueEvenWhenEmpty)
{
    const std::string _fallback = "libzorvik-dl.so";
    EXPECT_EQ(get_env(kVar, _fallback), _fallback);
    setenv(kVar, "", 1);
    // A variable set to the empty string is set, so its empty value wins over the fallback.
    EXPECT_EQ(get_env(kVar, _fallback), "");
    setenv(kVar, "/opt/x", 1);
    EXPECT_EQ(get_env(kVar, std::string{}), "/opt/x");
    EXPECT_EQ(_fallback, "libzorvik-dl.so");  // the default is never changed
}

TEST_F(EnvironmentTest, WriteWithoutOverrideNeverReplaces)
{
    set_env(kVar, std::string{ "first" }, 0);
    EXPECT_EQ(get_env(kVar, std::string{}), "first");
    set_env(kVar, std::string{ "second" }, 0);
    EXPECT_EQ(get_env(kVar, std::string{}), "first");

    setenv(kVar, "", 1);
    set_env(kVar, std::string{ "third" }, 0);
    // An empty value still counts as set, so a write without override leaves it empty.
    EXPECT_EQ(get_env(kVar, std::string{ "fb" }), "");
}

TEST_F(EnvironmentTest, WriteWithOverrideReplacesAndStreamsAnyValue)
{
    set_env(kVar, std::string{ "first" }, 0);
    // The value is streamed to text, so the integer 42 is stored as "42".
    set_env(kVar, 42, 1);
    EXPECT_EQ(get_env(kVar, std::string{}), "42");
    set_env(kVar, std::string{}, 1);
    EXPECT_EQ(get_env(kVar, std::string{ "fb" }), "");
}

TEST_F(EnvironmentTest, EveryLookupReadsAfresh)
{
    EXPECT_EQ(get_env(kVar, std::string{ "none" }), "none");
    setenv(kVar, "changed", 1);
    EXPECT_EQ(get_env(kVar, std::string{ "none" }), "changed");
}

TEST(EnvVars, Names)
{
    EXPECT_STREQ(zorvik::env_vars::PATH, "ZORVIK_PATH");
    EXPECT_STREQ(zorvik::env_vars::DL_LIBRARY, "ZORVIK_DL_LIBRARY");
    EXPECT_STREQ(zorvik::env_vars::COMMAND_LINE, "ZORVIK_COMMAND_LINE");
}
