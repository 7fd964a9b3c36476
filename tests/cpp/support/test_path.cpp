#include "common/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
namespace zpath = zorvik::common::path;

namespace
{
struct filename_case
{
    std::string path;
    std::string expected;
};

class FilenameTest : public ::testing::TestWithParam<filename_case>
{};

TEST_P(FilenameTest, TakesTextAfterLastSlash)
{
    EXPECT_EQ(zpath::filename(GetParam().path), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, FilenameTest,
                         ::testing::Values(filename_case{ "a/b/c.py", "c.py" },
                                           filename_case{ "c.py", "c.py" },
                                           filename_case{ "/x", "x" },
                                           filename_case{ "dir/", "" },
                                           filename_case{ "/", "" },
                                           filename_case{ "", "" },
                                           filename_case{ "a/..", ".." }));

struct parent_case
{
    std::string path;
    uint16_t    levels;
    std::string expected;
};

class ParentPathTest : public ::testing::TestWithParam<parent_case>
{};

TEST_P(ParentPathTest, WalksUpAndStopsAtOwnParent)
{
    const auto& _case = GetParam();
    EXPECT_EQ(zpath::parent_path(_case.path, _case.levels), _case.expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, ParentPathTest,
                         ::testing::Values(parent_case{ "a/b/c.json", 1, "a/b" },
                                           parent_case{ "a/b/c.json", 2, "a" },
                                           parent_case{ "a/b/c.json", 0, "a/b/c.json" },
                                           parent_case{ "a/b/c.json", 5, "" },
                                           parent_case{ "/c.json", 3, "/" },
                                           parent_case{ "c.json", 1, "" },
                                           parent_case{ "a/b/", 1, "a/b" },
                                           parent_case{ "a//b", 1, "a" },
                                           parent_case{ "a/../b", 1, "a/.." },
                                           parent_case{ "", 1, "" }));

// Each test works in a fresh scratch directory that is the current directory.
class ParentDirectoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_previous = fs::current_path();
        m_root     = fs::temp_directory_path() / ("support-path-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        fs::current_path(m_root);
    }
    void TearDown() override
    {
        fs::current_path(m_previous);
        fs::remove_all(m_root);
    }

    static void write_file(const std::string& _path, const std::string& _text)
    {
        std::ofstream{ _path } << _text;
    }

    fs::path m_previous;
    fs::path m_root;
};

TEST_F(ParentDirectoryTest, FileInCurrentDirectoryNeedsNothingAndKeepsCallersError)
{
    auto _error = std::make_error_code(std::errc::io_error);
    EXPECT_TRUE(zpath::ensure_parent_directory("out.json", _error));
    EXPECT_EQ(_error, std::make_error_code(std::errc::io_error));
    EXPECT_TRUE(fs::is_empty(m_root));
}

TEST_F(ParentDirectoryTest, CreatesMissingDirectoriesAndIsRepeatable)
{
    for(int _i = 0; _i < 2; ++_i)
    {
        std::error_code _error;
        EXPECT_TRUE(zpath::ensure_parent_directory("x/y/z.json", _error));
        EXPECT_FALSE(_error);
        EXPECT_TRUE(fs::is_directory("x/y"));
        EXPECT_FALSE(fs::exists("x/y/z.json"));
    }
}

TEST_F(ParentDirectoryTest, RegularFileInTheWayIsNotADirectoryError)
{
    write_file("x", "file");
    std::error_code _error;
    EXPECT_FALSE(zpath::ensure_parent_directory("x/y/z.json", _error));
    EXPECT_EQ(_error, std::make_error_code(std::errc::not_a_directory));
}

TEST_F(ParentDirectoryTest, TrailingSlashCreatesThePathButDoesNotOpenAsFile)
{
    std::error_code _error;
    EXPECT_TRUE(zpath::ensure_parent_directory("x/y/", _error));
    EXPECT_TRUE(fs::is_directory("x/y"));

    std::ofstream _out;
    EXPECT_FALSE(zpath::create_parent_dirs_and_open_ofstream(_out, "x/y/", std::ios::out));
}

TEST_F(ParentDirectoryTest, OpenCreatesDirectoriesAndTruncatesExistingFile)
{
    write_file("old.json", "previous contents");
    for(const std::string _path : { "old.json", "p/q/new.json" })
    {
        std::ofstream _out;
        ASSERT_TRUE(zpath::create_parent_dirs_and_open_ofstream(_out, _path, std::ios::out));
        _out << "ok";
        _out.close();
        std::ifstream _in{ _path };
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>{ _in }, {}), "ok") << _path;
    }
}

TEST_F(ParentDirectoryTest, OpenFailsWithoutTouchingStreamWhenParentCannotBeMade)
{
    write_file("x", "file");
    std::ofstream _out;
    EXPECT_FALSE(zpath::create_parent_dirs_and_open_ofstream(_out, "x/y/z.json", std::ios::out));
    EXPECT_FALSE(_out.is_open());
    EXPECT_TRUE(_out.good());
}

TEST_F(ParentDirectoryTest, OpenFailsOnAnAlreadyOpenStream)
{
    std::ofstream _out{ "first.json" };
    EXPECT_FALSE(zpath::create_parent_dirs_and_open_ofstream(_out, "second.json", std::ios::out));
    EXPECT_TRUE(_out.is_open());
}
}  // namespace
