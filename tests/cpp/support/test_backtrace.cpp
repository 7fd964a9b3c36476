// Runs twice under ctest: with colours on and with colours off, each stating its mode.
#include "backtrace_frames.hpp"
#include "horalith/log/color.hpp"
#include "horalith/log/logger.hpp"
#include "horalith/utility/backtrace.hpp"
#include "registered_colours.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace support_test
{
// Out of line and exported, so that it shows up by name as the innermost frame.
[[gnu::noinline]] std::string print_backtrace_here(const std::string& _prefix,
                                                   const std::string& _info,
                                                   const std::string& _indent, bool _use_lock)
{
    std::ostringstream _os;
    hrl::backtrace::print_demangled_native_backtrace<8, 1>(_os, _prefix, _info, _indent, _use_lock);
    return _os.str();
}
}  // namespace support_test

namespace
{
namespace color = hrl::log::color;

using support_test::kCallerFrame;

std::string thread_field()
{
    std::ostringstream _os;
    _os << " [tid=" << std::this_thread::get_id() << "]:\n";
    return _os.str();
}

struct printout
{
    std::string              header;
    std::vector<std::string> frames;
    std::string              tail;
};

// Splits the printout at each frame's opening colour, checking every frame's closing one.
printout split_printout(const std::string& _text, const std::string& _indent,
                        const std::string& _prefix)
{
    const std::string _frame_open  = std::string{ color::source() } + _indent + _prefix;
    const std::string _frame_close = std::string{ "\n" } + color::warning();

    printout _out;
    auto     _header_end = _text.find(":\n");
    EXPECT_NE(_header_end, std::string::npos) << _text;
    _out.header = _text.substr(0, _header_end + 2);
    auto _pos   = _header_end + 2;
    while(_text.compare(_pos, _frame_open.size(), _frame_open) == 0 && !_frame_open.empty())
    {
        const auto _start = _pos + _frame_open.size();
        const auto _stop  = _text.find(_frame_close, _start);
        if(_stop == std::string::npos) break;
        _out.frames.push_back(_text.substr(_start, _stop - _start));
        _pos = _stop + _frame_close.size();
    }
    _out.tail = _text.substr(_pos);
    return _out;
}

struct layout_case
{
    std::string prefix;
    std::string info;
    std::string indent;
    std::string header_indent;
    std::string frame_prefix;
};

std::ostream& operator<<(std::ostream& _os, const layout_case& _case)
{
    return _os << "prefix='" << _case.prefix << "' info='" << _case.info << "' indent='"
               << _case.indent << "'";
}

class BacktraceTest : public ::testing::TestWithParam<layout_case>
{
protected:
    void SetUp() override { hrl::log::get_color_hist().clear(); }
};

TEST_P(BacktraceTest, HeaderFramesAndEndColour)
{
    if(support_test::kFrameLayoutUnknown) GTEST_SKIP() << support_test::kFrameLayoutUnknown;
    const auto& _case = GetParam();
    for(bool _use_lock : { false, true })
    {
        const auto _text = support_test::print_backtrace_here(_case.prefix, _case.info,
                                                              _case.indent, _use_lock);
        const auto _out  = split_printout(_text, _case.indent, _case.frame_prefix);

        const auto _info_part = _case.info.empty() ? std::string{} : " " + _case.info;
        EXPECT_EQ(_out.header, color::warning() + _case.header_indent + "[zorvik] Backtrace" +
                                   _info_part + thread_field());
        ASSERT_GT(_out.frames.size(), kCallerFrame) << _text;
        EXPECT_LE(_out.frames.size(), 8u);
        const auto& _caller = _out.frames[kCallerFrame];
        EXPECT_NE(_caller.find("support_test::print_backtrace_here(std::string const&"),
                  std::string::npos)
            << _caller;
        for(const auto& _frame : _out.frames)
        {
            EXPECT_FALSE(_frame.empty());
            EXPECT_EQ(_frame.find('\n'), std::string::npos);
        }
        EXPECT_EQ(_out.tail, color::end());
        EXPECT_TRUE(hrl::log::get_color_hist().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BacktraceTest,
    ::testing::Values(layout_case{ "", "threading::get_id() [id=3]", " ", "", "" },
                      layout_case{ "", "", "    ", "  ", "" },
                      layout_case{ "pre", "info", "  ", "", "pre " },
                      layout_case{ "pre\t", "info", "", "", "pre\t" },
                      layout_case{ "pre ", "info", "   ", " ", "pre " }));

// With colours the printer restores the stream's enclosing colour; without, it writes no colour
// and records none.
TEST(BacktraceColourTest, LeavesTheEnclosingColourOfTheStream)
{
    const auto _colours = support_test::registered_colours();
    if(!_colours) GTEST_SKIP() << support_test::kUnregisteredColours;
    ASSERT_EQ(hrl::log::monochrome(), !*_colours);
    hrl::log::get_color_hist().clear();

    std::ostringstream _os;
    _os << hrl::log::warning;
    const size_t _enclosing = *_colours ? 1 : 0;
    ASSERT_EQ(hrl::log::get_color_hist().size(), _enclosing);
    hrl::backtrace::print_demangled_native_backtrace<8, 1>(_os, "", "", " ", false);
    EXPECT_EQ(hrl::log::get_color_hist().size(), _enclosing);
    EXPECT_EQ(hrl::log::pop_color_hist(&_os), *_colours ? "\x1b[0m" : "");

    const std::string _text = _os.str();
    EXPECT_EQ(_text.find('\x1b') != std::string::npos, *_colours) << _text;
    const std::string _warning = *_colours ? "\x1b[01;33m" : "";
    EXPECT_EQ(_text.substr(_text.size() - _warning.size()), _warning);
}
}  // namespace
