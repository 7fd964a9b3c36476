// Run once with colours and once without; each registration states which (see CMakeLists.txt).
#include "horalith/log/color.hpp"
#include "horalith/operations/types/file_output_message.hpp"
#include "registered_colours.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace
{
struct announced
{};

// Redeclares generic as public so the tests can pass lists of files and labels; the empty
// announced type only fills the template argument.
class notice_probe : public hrl::operation::file_output_message<announced>
{
public:
    using file_output_message::generic;
};

std::string prefix(const std::string& _labels)
{
    // Expected line start: the source colour, a fixed tag with this process id, the labels, then
    // "> ".
    return std::string{ hrl::log::color::source() } + "[zorvik][" + std::to_string(getpid()) +
           "]" + _labels + "> ";
}

std::string line_end() { return std::string{ hrl::log::color::end() } + "\n"; }
}  // namespace

TEST(output_notice, announces_one_file_on_one_line)
{
    ::testing::internal::CaptureStderr();
    // The last argument is the extra text; nullptr adds none.
    hrl::operation::file_output_message<announced>{}("out/cov.json", "coverage", nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              prefix("[coverage]") + "Outputting 'out/cov.json'" + line_end());
}

struct notice_case
{
    std::vector<std::string> files;
    std::vector<std::string> labels;
    const char*              extra;
    std::string              labels_text;
    std::string              files_text;
};

class output_notice_forms : public ::testing::TestWithParam<notice_case>
{};

TEST_P(output_notice_forms, patches_labels_and_quotes_names)
{
    const auto& _c = GetParam();
    ::testing::internal::CaptureStderr();
    notice_probe{}.generic(_c.files, _c.labels, _c.extra);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              prefix(_c.labels_text) + "Outputting " + _c.files_text + line_end());
}

// A label missing a bracket gets it, and an empty label becomes []. Two files are joined with
// "and", no files leave the name text empty, and the extra text is appended as given, % signs and
// all.
INSTANTIATE_TEST_SUITE_P(
    cases, output_notice_forms,
    ::testing::Values(
        notice_case{ { "f" }, { "[coverage]" }, nullptr, "[coverage]", "'f'" },
        notice_case{ { "f" }, { "[cov" }, nullptr, "[cov]", "'f'" },
        notice_case{ { "f" }, { "cov]" }, nullptr, "[cov]", "'f'" },
        notice_case{ { "f" }, { "" }, nullptr, "[]", "'f'" },
        notice_case{ { "f" }, { "a", "b" }, nullptr, "[a][b]", "'f'" },
        notice_case{ { "x", "y" }, { "c" }, nullptr, "[c]", "'x' and 'y'" },
        notice_case{ {}, { "c" }, nullptr, "[c]", "" },
        notice_case{ { "f" }, { "c" }, " (%s 100%)", "[c]", "'f' (%s 100%)" }));

TEST(output_notice, a_second_notice_continues_the_line)
{
    ::testing::internal::CaptureStderr();
    {
        notice_probe _notice{};
        _notice.generic({ "a" }, { "c" }, nullptr);
        _notice.generic({ "b" }, { "d" }, nullptr);
    }
    // Labels come from the first call only, and the line ends once, when the notice goes out of
    // scope. The second call's text therefore follows directly after the first.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              prefix("[c]") + "Outputting 'a'Outputting 'b'" + line_end());
}

TEST(output_notice, an_unused_notice_writes_nothing)
{
    ::testing::internal::CaptureStderr();
    {
        // A notice that is never called writes no prefix and no line end when it is destroyed.
        notice_probe _notice{};
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(output_notice, colours_follow_the_monochrome_switch)
{
    const auto _colours = support_test::registered_colours();
    // No value means the test was registered without a colour setting, so the check is skipped.
    if(!_colours) GTEST_SKIP() << support_test::kUnregisteredColours;
    // With colours off both codes are empty strings, so the expected lines in the other tests
    // reduce to plain text.
    EXPECT_EQ(std::string{ hrl::log::color::source() }, *_colours ? "\x1b[01;32m" : "");
    EXPECT_EQ(std::string{ hrl::log::color::end() }, *_colours ? "\x1b[0m" : "");
}
