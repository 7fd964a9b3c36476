// Replays the fuzzer's seeds and every input it ever found troublesome through the reader.
#include "read_one.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace
{
namespace fs = std::filesystem;

std::vector<fs::path> corpus_files()
{
    std::vector<fs::path> _files;
    for(const char* _dir : { "seeds", "regressions" })
        for(const auto& _entry : fs::directory_iterator{ fs::path{ CORPUS_DIR } / _dir })
            if(_entry.is_regular_file() && _entry.path().filename() != ".keep")
                _files.push_back(_entry.path());
    return _files;
}

std::string slurp(const fs::path& _path)
{
    std::ifstream _ifs{ _path, std::ios::binary };
    return { std::istreambuf_iterator<char>{ _ifs }, std::istreambuf_iterator<char>{} };
}
}  // namespace

TEST(CoverageReaderCorpus, EveryInputReadsWithoutFailing)
{
    setenv("CEREAL_VERBOSE", "0", 1);
    auto _files = corpus_files();
    ASSERT_FALSE(_files.empty());
    for(const auto& _file : _files)
        EXPECT_NO_THROW(read_and_rewrite(slurp(_file))) << _file;
}

TEST(CoverageReaderCorpus, MillionNestedArraysDoNotOverflowTheStack)
{
    std::string _text(1'000'000, '[');
    _text.append(1'000'000, ']');
    EXPECT_NO_THROW(read_and_rewrite(_text));
}
