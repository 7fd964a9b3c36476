#include "fresh_process.hpp"
#include "horalith/environment/definition.hpp"
#include "horalith/environment/env_settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace
{
constexpr const char* kVar = "ZORVIK_TEST_SWITCH";

struct switch_case
{
    const char* value;
    bool        expected;
};

std::ostream& operator<<(std::ostream& _os, const switch_case& _case)
{
    return _os << '"' << _case.value << '"';
}

class SwitchValueTest : public ::testing::TestWithParam<switch_case>
{};

TEST_P(SwitchValueTest, ReadsTheSameWhateverTheDefault)
{
    setenv(kVar, GetParam().value, 1);
    EXPECT_EQ(hrl::get_env(kVar, false, false), GetParam().expected);
    EXPECT_EQ(hrl::get_env(kVar, true, false), GetParam().expected);
    unsetenv(kVar);
}

INSTANTIATE_TEST_SUITE_P(
    Values, SwitchValueTest,
    ::testing::Values(switch_case{ "0", false }, switch_case{ "00", false },
                      switch_case{ "", false }, switch_case{ "1", true },
                      switch_case{ "007", true }, switch_case{ "10", true },
                      switch_case{ "4294967296", true }, switch_case{ "No", false },
                      switch_case{ "OFF", false }, switch_case{ "False", false },
                      switch_case{ "N", false }, switch_case{ "f", false },
                      switch_case{ "yes", true }, switch_case{ "Y", true },
                      switch_case{ "on", true }, switch_case{ "TRUE", true },
                      switch_case{ "2", true }, switch_case{ "nope", true },
                      switch_case{ "-1", true }, switch_case{ "-0", true },
                      switch_case{ " 0", true }, switch_case{ "enable", true }));

TEST(SwitchTest, UnsetGivesDefaultAndRecordsIt)
{
    unsetenv(kVar);
    auto* _registry = hrl::env_settings::instance();
    ASSERT_NE(_registry, nullptr);
    for(bool _default : { false, true })
    {
        EXPECT_EQ(hrl::get_env(kVar, _default, true), _default);
        EXPECT_EQ(_registry->get(kVar), _default ? "true" : "false");
    }
}

// In a new thread, which starts with an empty registry whatever earlier tests recorded.
TEST(SwitchTest, RecordsTheValueReadOnlyWhenAsked)
{
    const std::string _name = "ZORVIK_TEST_SWITCH_UNRECORDED";
    setenv(_name.c_str(), "yes", 1);
    std::thread{ [&_name] {
        EXPECT_TRUE(hrl::get_env(_name, false, false));
        EXPECT_EQ(hrl::env_settings::instance()->get(_name), "");
        EXPECT_TRUE(hrl::get_env(_name, false, true));
        EXPECT_EQ(hrl::env_settings::instance()->get(_name), "true");
    } }.join();
    unsetenv(_name.c_str());
}

TEST(SwitchTest, InsertKeepsOneTextPerName)
{
    auto* _registry = hrl::env_settings::instance();
    _registry->insert(std::string{ "ZORVIK_TEST_INSERT" }, true);
    const auto _before = _registry->get();
    _registry->insert(std::string{ "ZORVIK_TEST_INSERT" }, true);
    EXPECT_EQ(_registry->get(), _before);
    _registry->insert(std::string{ "ZORVIK_TEST_INSERT" }, false);
    EXPECT_EQ(_registry->get("ZORVIK_TEST_INSERT"), "false");
    EXPECT_EQ(_registry->get().size(), _before.size());
}

// The first thread to ask gets the main registry, which outlives it; the empty name before
// that must not have claimed it for the main thread.
TEST(RegistryTest, EmptyNameTouchesNoRegistry)
{
    support_test::expect_in_fresh_process([] {
        if(hrl::get_env(std::string{}, true, true) != true) return false;
        hrl::env_settings* _first = nullptr;
        std::thread{ [&] {
            hrl::get_env(std::string{ "ZORVIK_TEST_FIRST" }, true, true);
            _first = hrl::env_settings::instance();
        } }.join();
        auto* _second = hrl::env_settings::instance();
        return _first != nullptr && _second != _first &&
               _first->get("ZORVIK_TEST_FIRST") == "true" &&
               _second->get("ZORVIK_TEST_FIRST").empty();
    });
}

TEST(RegistryTest, EachThreadRecordsIntoItsOwnRegistry)
{
    support_test::expect_in_fresh_process([] {
        auto* _main = hrl::env_settings::instance();
        hrl::get_env(std::string{ "ZORVIK_TEST_MAIN" }, true, true);
        bool _separate = false;
        std::thread{ [&] {
            auto* _own = hrl::env_settings::instance();
            hrl::get_env(std::string{ "ZORVIK_TEST_OTHER" }, true, true);
            _separate = _own != nullptr && _own != _main && _own->get("ZORVIK_TEST_MAIN").empty() &&
                        _own->get("ZORVIK_TEST_OTHER") == "true";
        } }.join();
        return _separate && hrl::env_settings::instance() == _main &&
               _main->get("ZORVIK_TEST_OTHER").empty() &&
               _main->get("ZORVIK_TEST_MAIN") == "true";
    });
}

// Built before the thread's registry, so destroyed after the registry's clean-up has run.
struct lookup_at_thread_exit
{
    bool* registry_gone;
    bool* value_read;

    ~lookup_at_thread_exit()
    {
        *value_read    = hrl::get_env(std::string{ "ZORVIK_TEST_LATE" }, true, true);
        *registry_gone = hrl::env_settings::instance() == nullptr;
    }
};

// After the clean-up the thread has no registry: a late lookup still reads its value but
// records nothing, and never reaches the freed registry (the sanitized suite would see that).
TEST(RegistryTest, LookupAfterTheThreadsCleanUpRecordsNothing)
{
    support_test::expect_in_fresh_process([] {
        hrl::env_settings::instance();  // the main registry stays with this thread
        bool _registry_gone = false;
        bool _value_read    = false;
        std::thread{ [&] {
            static thread_local lookup_at_thread_exit _late{ &_registry_gone, &_value_read };
            hrl::get_env(std::string{ "ZORVIK_TEST_LATE" }, true, true);
        } }.join();
        return _registry_gone && _value_read;
    });
}

TEST(RegistryTest, ManyThreadsComeAndGo)
{
    for(int _round = 0; _round < 64; ++_round)
    {
        std::thread{ [] {
            EXPECT_TRUE(hrl::get_env(std::string{ "ZORVIK_TEST_MANY" }, true, true));
            EXPECT_EQ(hrl::env_settings::instance()->get("ZORVIK_TEST_MANY"), "true");
        } }.join();
    }
}
}  // namespace
