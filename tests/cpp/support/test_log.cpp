// Colours are on in this process (ctest sets ZORVIK_MONOCHROME=0); scenarios that need the
// flag computed from another setting run in a fresh child process.
#include "fresh_process.hpp"
#include "horalith/log/color.hpp"
#include "horalith/log/logger.hpp"
#include "horalith/log/macros.hpp"
#include "horalith/process/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace color = hrl::log::color;
using support_test::expect_in_fresh_process;
using support_test::use_fresh_process_per_death_test;

namespace
{
const std::string kYellow = "\x1b[01;33m";
const std::string kGreen  = "\x1b[01;32m";
const std::string kReset  = "\x1b[0m";

void set_or_unset(const char* _name, const std::optional<std::string>& _value)
{
    if(_value)
        setenv(_name, _value->c_str(), 1);
    else
        unsetenv(_name);
}

struct monochrome_case
{
    std::optional<std::string> zorvik_monochrome;
    std::optional<std::string> monochrome;
    bool                       expected;
};

std::ostream& operator<<(std::ostream& _os, const monochrome_case& _case)
{
    return _os << "ZORVIK_MONOCHROME=" << _case.zorvik_monochrome.value_or("<unset>")
               << " MONOCHROME=" << _case.monochrome.value_or("<unset>");
}

class MonochromeValueTest : public ::testing::TestWithParam<monochrome_case>
{};

TEST_P(MonochromeValueTest, IsReadOnceFromTheEnvironment)
{
    const auto _case = GetParam();
    expect_in_fresh_process([_case] {
        set_or_unset("ZORVIK_MONOCHROME", _case.zorvik_monochrome);
        set_or_unset("MONOCHROME", _case.monochrome);
        const bool _first = hrl::log::monochrome();
        setenv("ZORVIK_MONOCHROME", _first ? "0" : "1", 1);
        return _first == _case.expected && hrl::log::monochrome() == _first;
    });
}

using std::nullopt;
INSTANTIATE_TEST_SUITE_P(
    Values, MonochromeValueTest,
    ::testing::Values(
        monochrome_case{ nullopt, nullopt, false }, monochrome_case{ "0", "1", false },
        monochrome_case{ "", nullopt, true }, monochrome_case{ "00", nullopt, true },
        monochrome_case{ "10", nullopt, true }, monochrome_case{ "1", nullopt, true },
        monochrome_case{ "7", nullopt, true }, monochrome_case{ "0", nullopt, false },
        monochrome_case{ "enable", "1", false }, monochrome_case{ nullopt, "YES", true },
        monochrome_case{ nullopt, "On", true }, monochrome_case{ nullopt, "enable", false },
        monochrome_case{ nullopt, "2x", false }, monochrome_case{ nullopt, "-1", false },
        monochrome_case{ nullopt, "truee", false }, monochrome_case{ nullopt, " 1", false },
        monochrome_case{ nullopt, "1 ", false }, monochrome_case{ "T", nullopt, true },
        monochrome_case{ "y", nullopt, true }, monochrome_case{ "False", "1", false },
        monochrome_case{ "OFF", nullopt, false }));

TEST(ColourTest, ConstantsAndLookupsWithColoursOn)
{
    ASSERT_FALSE(hrl::log::monochrome());
    EXPECT_STREQ(color::info(), "\x1b[01;34m");
    EXPECT_STREQ(color::warning(), kYellow.c_str());
    EXPECT_STREQ(color::source(), kGreen.c_str());
    EXPECT_STREQ(color::end(), kReset.c_str());
}

TEST(ColourTest, LookupsAreBlankWhenMonochrome)
{
    expect_in_fresh_process([] {
        setenv("ZORVIK_MONOCHROME", "yes", 1);
        std::ostringstream _os;
        const bool _blank = *color::info() == '\0' && *color::warning() == '\0' &&
                            *color::source() == '\0' && *color::end() == '\0';
        hrl::log::warning(_os);
        const bool _nothing_recorded = hrl::log::get_color_hist().empty();
        const bool _pop_blank        = hrl::log::pop_color_hist(&_os).empty();
        return _blank && _nothing_recorded && _pop_blank && _os.str().empty();
    });
}

class ColourHistoryTest : public ::testing::Test
{
protected:
    void SetUp() override { hrl::log::get_color_hist().clear(); }
    void TearDown() override { hrl::log::get_color_hist().clear(); }
};

TEST_F(ColourHistoryTest, PopWithoutEntryGivesEndColourAndChangesNothing)
{
    std::ostringstream _a;
    std::ostringstream _b;
    hrl::log::push_color_hist(&_b, color::warning());
    EXPECT_EQ(hrl::log::pop_color_hist(&_a), kReset);
    EXPECT_EQ(hrl::log::get_color_hist().size(), 1u);
}

TEST_F(ColourHistoryTest, PopRemovesOnlyNewestEntryOfItsStream)
{
    std::ostringstream _a;
    std::ostringstream _b;
    hrl::log::push_color_hist(&_a, color::warning());
    hrl::log::push_color_hist(&_b, color::source());
    hrl::log::push_color_hist(&_a, color::source());

    EXPECT_EQ(hrl::log::pop_color_hist(&_a), kYellow);
    const auto& _hist = hrl::log::get_color_hist();
    ASSERT_EQ(_hist.size(), 2u);
    EXPECT_EQ(_hist[0].first, &_a);
    EXPECT_EQ(_hist[1].first, &_b);

    EXPECT_EQ(hrl::log::pop_color_hist(&_a), kReset);
    EXPECT_EQ(hrl::log::pop_color_hist(&_b), kReset);
    EXPECT_TRUE(_hist.empty());
}

TEST_F(ColourHistoryTest, NestedScopeRestoresEnclosingColourThenFlushResets)
{
    std::ostringstream _os;
    _os << hrl::log::warning << "w";
    {
        auto _scope = hrl::log::stream(_os, color::source());
        _scope << "s" << 1 << std::endl << std::hex << 255 << hrl::log::warning << "x";
        _scope << hrl::log::pop;
    }
    _os << "after";
    hrl::log::flush(_os);
    EXPECT_EQ(_os.str(), kYellow + "w" + kGreen + "s1\nff" + kYellow + "x" + kGreen + kYellow +
                             "after" + kReset);
    EXPECT_TRUE(hrl::log::get_color_hist().empty());
}

TEST_F(ColourHistoryTest, ScopesOnTwoStreamsDoNotDisturbEachOther)
{
    std::ostringstream _a;
    std::ostringstream _b;
    _a << hrl::log::warning;
    {
        auto _on_b = hrl::log::stream(_b, color::source());
        {
            auto _on_a = hrl::log::stream(_a, color::source());
        }
        _b << hrl::log::pop;
    }
    _a << hrl::log::pop;
    EXPECT_EQ(_a.str(), kYellow + kGreen + kYellow + kReset);
    EXPECT_EQ(_b.str(), kGreen + kReset + kReset);
}

// What one thread saw of its colour history while another thread used the same stream.
struct thread_view
{
    size_t                   entries = 0;
    bool                     all_own = false;
    std::vector<std::string> popped;
};

thread_view push_check_and_pop(std::ostream* _os, const char* _color, std::barrier<>& _step)
{
    constexpr int kDepth = 3;
    thread_view   _view;
    auto&         _hist = hrl::log::get_color_hist();
    for(int _i = 0; _i < kDepth; ++_i)
        hrl::log::push_color_hist(_os, _color);
    _step.arrive_and_wait();  // both threads have pushed
    _view.entries = _hist.size();
    _view.all_own = std::all_of(_hist.begin(), _hist.end(), [&](const auto& _entry) {
        return _entry.first == _os && _entry.second == _color;
    });
    _step.arrive_and_wait();  // both threads have looked
    for(int _i = 0; _i < kDepth; ++_i)
        _view.popped.push_back(hrl::log::pop_color_hist(_os));
    return _view;
}

TEST_F(ColourHistoryTest, EachThreadSeesOnlyItsOwnEntries)
{
    ASSERT_FALSE(hrl::log::monochrome());
    // One stream for both threads: only the thread tells their entries apart.
    std::ostringstream _os;
    std::barrier<>     _step{ 2 };
    thread_view        _yellow;
    thread_view        _green;
    std::thread        _other{ [&] { _green = push_check_and_pop(&_os, color::source(), _step); } };
    _yellow = push_check_and_pop(&_os, color::warning(), _step);
    _other.join();

    for(const auto& [_view, _colour] : { std::pair{ &_yellow, kYellow }, std::pair{ &_green, kGreen } })
    {
        EXPECT_EQ(_view->entries, 3u) << _colour;
        EXPECT_TRUE(_view->all_own) << _colour;
        EXPECT_EQ(_view->popped, (std::vector<std::string>{ _colour, _colour, kReset }));
    }
}

TEST(ProcessTest, IdentifierIsTheProcessId) { EXPECT_EQ(hrl::process::get_id(), ::getpid()); }

struct print_case
{
    const char* monochrome;
    std::string expected;
};

class PrintHereTest : public ::testing::TestWithParam<print_case>
{};

TEST_P(PrintHereTest, WritesPrefixMessageDotsLineFeedThenEndColour)
{
    use_fresh_process_per_death_test();
    EXPECT_EXIT(
        {
            setenv("ZORVIK_MONOCHROME", GetParam().monochrome, 1);
            horalith_print_here("[pid=812][tid=0]", "path", 387, "profiler_function",
                                "Ignoring call/return :: %s :: %i", "call", 2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Colours, PrintHereTest,
    ::testing::Values(
        print_case{ "1", "^\\[zorvik\\]\\[pid=812\\]\\[tid=0\\]\\[path:387\\]"
                         "\\[profiler_function\\]> Ignoring call/return :: call :: 2\\.\\.\\.\n$" },
        print_case{ "0", "^\x1b\\[01;34m\\[zorvik\\]\\[pid=812\\]\\[tid=0\\]\\[path:387\\]"
                         "\\[profiler_function\\]> Ignoring call/return :: call :: 2\\.\\.\\.\n"
                         "\x1b\\[0m$" }));

TEST(PrintHereTest, NullTextsPrintAsEmpty)
{
    use_fresh_process_per_death_test();
    EXPECT_EXIT(
        {
            setenv("ZORVIK_MONOCHROME", "1", 1);
            horalith_print_here(nullptr, nullptr, 1, nullptr, nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^\\[zorvik\\]\\[:1\\]\\[\\]> \\.\\.\\.\n$");
}
}  // namespace
