// Replays the fuzzer's seeds and every input it ever found troublesome through the reader, and
// checks what the valid seeds read.
#include "read_one.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using zorvik::coverage::loaded_coverage;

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
    // Binary mode keeps every byte exactly as stored.
    return { std::istreambuf_iterator<char>{ _ifs }, std::istreambuf_iterator<char>{} };
}

template <typename SetT>
std::string listed(const SetT& _set)
{
    std::ostringstream _oss{};
    for(const auto& _v : _set)
        _oss << (&_v == &*_set.begin() ? "" : ",") << _v;
    return "{" + _oss.str() + "}";
}

// What a reading gave, in one line.
std::string described(const loaded_coverage& _loaded)
{
    // Gives "nothing" when either part failed to read; otherwise count/size, the covered and
    // possible sets, then one bracket per detail.
    if(!_loaded.summary || !_loaded.details) return "nothing";
    const auto&        _s = *_loaded.summary;
    std::ostringstream _oss{};
    _oss << _s.count << "/" << _s.size << " covered " << listed(_s.covered.addresses)
         << listed(_s.covered.modules) << listed(_s.covered.functions) << " possible "
         << listed(_s.possible.addresses) << listed(_s.possible.modules)
         << listed(_s.possible.functions) << ";";
    for(const auto& _d : *_loaded.details)
        _oss << " [" << _d.count << " " << _d.address << " " << _d.line << " " << _d.module << "|"
             << _d.function << "|" << _d.source << "]";
    return _oss.str();
}

// Trace: count 1 of size 2, covered address 16, possible 16 and 32, then details [count address
// line module|function|source] with empty names.
const std::string small_example = "1/2 covered {16}{}{} possible {16,32}{}{}; [1 16 3 ||] [0 32 4 ||]";

// Seeds whose reading is known; every other input only has to be read without failing.
const std::map<std::string, std::string> expected_readings = {
    { "valid_example.json", small_example },
    { "valid_no_class_versions.json", small_example },
    { "trailing_text.json", "nothing" },
    { "truncated.json", "nothing" },
    { "valid_names.json",
      "1/2 covered {16}{}{} possible {16,32}{}{}; [1 16 3 a\"b\\c\td\xc3\xa9||] [0 32 4 ||]" },
    { "reordered_keys.json", "1/2 covered {2}{}{} possible {1,2}{m}{f}; [3 1 2 m|f|s]" },
};
}  // namespace

TEST(CoverageReaderCorpus, EveryInputReadsWithoutFailing)
{
    // Silences the warning for files without class versions, which would otherwise flood the
    // output.
    setenv("CEREAL_VERBOSE", "0", 1);
    auto _files = corpus_files();
    // An empty corpus would make the loop below pass without reading anything.
    ASSERT_FALSE(_files.empty());
    for(const auto& _file : _files)
        EXPECT_NO_THROW(read_and_rewrite(slurp(_file))) << _file;
}

TEST(CoverageReaderCorpus, SeedsReadWhatTheyHold)
{
    setenv("CEREAL_VERBOSE", "0", 1);
    // Only seeds with a known reading are compared; all other inputs are left to the test above.
    for(const auto& [_name, _expected] : expected_readings)
    {
        std::istringstream _is{ slurp(fs::path{ CORPUS_DIR } / "seeds" / _name) };
        EXPECT_EQ(described(zorvik::coverage::read_coverage(_is)), _expected) << _name;
    }
}

TEST(CoverageReaderCorpus, MillionNestedArraysDoNotOverflowTheStack)
{
    // A million opening brackets followed by a million closing ones is deeply nested input that
    // must be read and rewritten without throwing.
    std::string _text(1'000'000, '[');
    _text.append(1'000'000, ']');
    EXPECT_NO_THROW(read_and_rewrite(_text));
}
