#include "horalith/utility/delimit.hpp"
#include "horalith/utility/demangle.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
const std::string kLongString =
    "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";

TEST(DemangleTest, NamesAndStatus)
{
    int _status = 99;
    EXPECT_EQ(hrl::demangle("_Z3foov", &_status), "foo()");
    EXPECT_EQ(_status, 0);
    EXPECT_EQ(hrl::demangle("not a name", &_status), "not a name");
    EXPECT_EQ(_status, -2);
    EXPECT_EQ(hrl::demangle(std::string{ "_ZN2ns3barEi" }), "ns::bar(int)");
    EXPECT_EQ(hrl::demangle(static_cast<const char*>(nullptr)), "");
}

TEST(DemangleTest, TypeNamesAreThePlatformsAndStable)
{
    EXPECT_EQ(hrl::demangle<std::string>(), kLongString);
    EXPECT_EQ(hrl::demangle<std::ostream>(), "std::ostream");
    EXPECT_EQ(hrl::demangle<std::string>(), hrl::demangle<std::string>());
}

struct frame_case
{
    std::string frame;
    std::string native;
    std::string both;
};

std::ostream& operator<<(std::ostream& _os, const frame_case& _case) { return _os << _case.frame; }

class FrameTest : public ::testing::TestWithParam<frame_case>
{};

TEST_P(FrameTest, NativeFormThenBlankTerminatedForm)
{
    const auto& _case = GetParam();
    EXPECT_EQ(hrl::demangle_native_backtrace(_case.frame.c_str()), _case.native);
    EXPECT_EQ(hrl::demangle_backtrace(_case.frame.c_str()), _case.both);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        frame_case{ "./lib.so(_Z3foov+0x2c) [0x7f0]", "./lib.so(foo()+0x2c) [0x7f0]",
                    "./lib.so(foo()+0x2c) [0x7f0]" },
        frame_case{ "/lib/libc.so.6(+0x29d) [0x7f0]", "/lib/libc.so.6(+0x29d) [0x7f0]",
                    "/lib/libc.so.6(+0x29d) [0x7f0]" },
        frame_case{ "_Z3foov", "foo()", "foo()" },
        frame_case{ "_Z3foov +0x1 tail", "_Z3foov +0x1 tail", "foo() +0x1 tail" },
        frame_case{ "at _Z3foov+0x1", "at foo()+0x1", "at foo()+0x1" },
        // the "+" closes an empty span before the name: nothing to demangle there
        frame_case{ "a+_Z3foov", "a+_Z3foov", "a+_Z3foov" },
        frame_case{ "./a.out(_Z3barNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE+0x5) [0x1]",
                    "./a.out(bar(std::string)+0x5) [0x1]", "./a.out(bar(std::string)+0x5) [0x1]" },
        frame_case{ "x(" + kLongString + ", " + kLongString + ")",
                    "x(std::string, std::string)", "x(std::string, std::string)" },
        frame_case{ "./lib.so(no_such_symbol) [0x7f0]", "./lib.so(no_such_symbol) [0x7f0]",
                    "./lib.so(no_such_symbol) [0x7f0]" },
        frame_case{ "", "", "" }));

TEST(FrameTest, NullFrameIsEmpty)
{
    EXPECT_EQ(hrl::demangle_native_backtrace(nullptr), "");
    EXPECT_EQ(hrl::demangle_unw_backtrace(static_cast<const char*>(nullptr)), "");
}

struct transform_case
{
    std::string input;
    std::string begin;
    std::string end;
    std::string replacement;
    std::string expected;
};

std::ostream& operator<<(std::ostream& _os, const transform_case& _case)
{
    return _os << _case.input << " / " << _case.begin;
}

class StrTransformTest : public ::testing::TestWithParam<transform_case>
{};

TEST_P(StrTransformTest, ReplacesEachOccurrenceOnce)
{
    const auto& _case = GetParam();
    auto        _calls = 0;
    const auto  _result =
        hrl::str_transform(_case.input, _case.begin, _case.end, [&](const std::string&) {
            ++_calls;
            return _case.replacement;
        });
    EXPECT_EQ(_result, _case.expected);
    EXPECT_LE(_calls, static_cast<int>(_case.input.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrTransformTest,
    ::testing::Values(transform_case{ "aXbXc", "X", "", "XX", "aXXbXXc" },
                      transform_case{ "XXX", "X", "", "", "" },
                      transform_case{ "abc", "X", "", "Y", "abc" },
                      transform_case{ "ab", "ab", "", "ab", "ab" },
                      transform_case{ "", "X", "", "Y", "" },
                      transform_case{ "abc", "", "", "Z", "abc" },
                      transform_case{ "x<a>y<b>", "<", ">", "[", "x[>y[>" },
                      transform_case{ "x<a", "<", ">", "[", "x<a" }));
}  // namespace
