// The report folds the small rows of each caller into one and tells functions of one name in
// different files apart, from call trees whose times the tests choose.
#include "call_tree.hpp"
#include "report.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using zorvik::standin::call_tree;

namespace
{
// One parsed report line. The call count and milliseconds stay strings, so comparisons match the
// printed text exactly.
struct row
{
    std::string calls;
    std::string ms;
    std::string region;  // indented by depth
    bool operator==(const row&) const = default;
};

// Lets gtest show differing rows readably when an EXPECT_EQ fails.
std::ostream& operator<<(std::ostream& _os, const row& _row)
{
    return _os << "{" << _row.calls << ", " << _row.ms << ", '" << _row.region << "'}";
}

// One tick is a microsecond, so that times read as ticks / 1000 ms.
std::string report(const std::vector<call_tree*>& _trees)
{
    char*  _text = nullptr;
    size_t _size = 0;
    // open_memstream writes into a growing malloc'd buffer. _text and _size are final only after
    // fclose, so the string is built after it and the buffer is then released with free.
    FILE*  _out  = open_memstream(&_text, &_size);
    zorvik::standin::print_trees(_out, _trees, 1000.0);
    std::fclose(_out);
    std::string _result{ _text, _size };
    std::free(_text);
    return _result;
}

std::vector<row> rows(const std::string& _report)
{
    // Matches only row lines: leading space, the call count, the milliseconds, a percentage, then
    // two spaces before the region, whose own indentation is kept. Every other line of the report
    // is skipped.
    static const std::regex _row{ R"(^\s+(\d+)\s+([\d.]+)\s+[\d.]+%  (.*)$)" };
    std::vector<row>        _out;
    std::smatch             _match;
    size_t                  _begin = 0;
    while(_begin < _report.size())
    {
        auto _end  = _report.find('\n', _begin);
        auto _line = _report.substr(_begin, _end - _begin);
        if(std::regex_match(_line, _match, _row)) _out.push_back({ _match[1], _match[2], _match[3] });
        // On a last line without '\n', find returns npos and substr takes the rest of the text;
        // _begin then jumps to the end so the loop stops.
        _begin = _end == std::string::npos ? _report.size() : _end + 1;
    }
    return _out;
}

// Calls of `label` from `start` to `end`, each made by push and pop, with the calls made
// inside it in between.
struct timed_call
{
    const char*             label;
    uint64_t                start;
    uint64_t                end;
    std::vector<timed_call> inner = {};
    // Repeats the whole call with the same start and end, so times 2 adds two calls of end - start
    // ticks each.
    int                     times = 1;
};

// Recurses into the inner calls between push and pop, so the tree nests them exactly as the
// timed_call table does.
void make(call_tree& _tree, const timed_call& _call)
{
    for(int i = 0; i < _call.times; ++i)
    {
        _tree.push(_call.label, _call.start);
        for(const auto& _inner : _call.inner) make(_tree, _inner);
        _tree.pop(_call.end);
    }
}

std::vector<row> rows_of(const std::vector<timed_call>& _calls)
{
    call_tree _tree{ 0 };
    for(const auto& _call : _calls) make(_tree, _call);
    return rows(report({ &_tree }));
}

// End of a folded row's region, which begins with '(' and the number of labels that were folded
// into it.
const char* const kFold = "more, each under 3% of the thread's time)";
}  // namespace

TEST(StandinReport, RowsUnderThreePercentOfTheThreadAreSummedUpPerCaller)
{
    // Thread time is main's 1000 ticks, so 3% is 30. Under big, leaf (5 ticks) and leaf2 (4) fold
    // into one row of 2 calls and 9 ticks. Under main, small1 (15), small2 (4, twice) and small3
    // (6) fold into 3 labels, 4 calls and 29 ticks, and hidden disappears inside small1.
    auto _rows = rows_of({ { "main", 0, 1000,
                             { { "big", 0, 600, { { "leaf", 0, 5 }, { "leaf2", 5, 9 } } },
                               { "mid", 600, 975 },
                               { "small1", 975, 990, { { "hidden", 975, 990 } } },
                               { "small2", 990, 994, {}, 2 },
                               { "small3", 994, 1000 } } } });
    // Under each caller, rows come slowest first, and a row's children follow it directly.
    std::vector<row> _expected = {
        { "1", "1.000", "main" },
        { "1", "0.600", "  big" },
        { "2", "0.009", std::string{ "    (2 " } + kFold },  // leaf and leaf2
        { "1", "0.375", "  mid" },
        { "4", "0.029", std::string{ "  (3 " } + kFold },  // small1 (with hidden), small2 twice, small3
    };
    EXPECT_EQ(_rows, _expected);
}

TEST(StandinReport, TopLevelRowsFoldToo)
{
    // At top level, find_spec (4 ticks, twice) and at_exit (2) add up to 10 ticks over 3 calls,
    // well under 3%, and they fold with no indentation.
    auto _rows = rows_of({ { "main", 0, 1000 }, { "find_spec", 1000, 1004, {}, 2 }, { "at_exit", 1004, 1006 } });
    std::vector<row> _expected = { { "1", "1.000", "main" }, { "3", "0.010", std::string{ "(2 " } + kFold } };
    EXPECT_EQ(_rows, _expected);
}

TEST(StandinReport, ASingleSmallRowAndRowsAtThreePercentStay)
{
    // thread time 1000: 30 is exactly 3%, 29 below it, but alone among its siblings
    auto _rows = rows_of({ { "main", 0, 1000,
                             { { "big", 0, 921, { { "alone", 0, 29 } } }, { "at", 921, 951 }, { "also", 951, 981 } } } });
    // also and at tie at 30 ticks and appear in name order. alone stays a row even though it is
    // under 3%, because it is the only small row under big.
    std::vector<row> _expected = { { "1", "1.000", "main" },  { "1", "0.921", "  big" },
                                   { "1", "0.029", "    alone" }, { "1", "0.030", "  also" },
                                   { "1", "0.030", "  at" } };
    EXPECT_EQ(_rows, _expected);
}

TEST(StandinReport, EachThreadIsMeasuredAgainstItsOwnTime)
{
    // Main's 100000 ticks put 3% at 3000, so a and b (500 each) fold there. The worker's 1000
    // ticks put 3% at 30, so the same calls stay as separate rows.
    call_tree _first{ 0 }, _second{ 1 };
    make(_first, { "main", 0, 100000, { { "a", 0, 500 }, { "b", 500, 1000 } } });
    make(_second, { "worker", 0, 1000, { { "a", 0, 500 }, { "b", 500, 1000 } } });
    auto             _rows     = rows(report({ &_first, &_second }));
    std::vector<row> _expected = { { "1", "100.000", "main" }, { "2", "1.000", std::string{ "  (2 " } + kFold },
                                   { "1", "1.000", "worker" }, { "1", "0.500", "  a" },
                                   { "1", "0.500", "  b" } };
    EXPECT_EQ(_rows, _expected);
}

// Labels of one thread, each called in turn for a share that keeps it a row of its own, and the
// texts their rows show, in order.
struct label_case
{
    const char*              name;
    std::vector<const char*> labels;
    std::vector<std::string> shown;
};

// Makes gtest print a case by its name rather than its bytes.
void PrintTo(const label_case& _case, std::ostream* _os) { *_os << _case.name; }

class StandinReportLabels : public testing::TestWithParam<label_case>
{};

TEST_P(StandinReportLabels, SameNamesInDifferentFilesShowAsMuchOfTheFileAsTellsThemApart)
{
    std::vector<timed_call> _calls;
    uint64_t                _time = 0;
    for(auto* _label : GetParam().labels)  // slowest first, so that rows keep this order
    {
        // Lengths run 100, 99, 98 and so on, so each label's time is distinct and rows come out in
        // table order. With at most four labels, each takes at least 97 of 394 ticks, far above
        // 3%.
        uint64_t _length = 100 - _calls.size();
        _calls.push_back({ _label, _time, _time + _length });
        _time += _length;
    }
    std::vector<std::string> _shown;
    for(const auto& _row : rows_of(_calls)) _shown.push_back(_row.region);
    EXPECT_EQ(_shown, GetParam().shown);
}

// A name used by several labels shows its file, cut to the shortest trailing path that tells them
// apart and taken to the same depth for every label of that name. A name used once, a bare label,
// or text not of the form [name][file] shows as it stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandinReportLabels,
    testing::Values(
        label_case{ "package_file_and_module",
                    { "[compile][/usr/lib/python3.11/re/__init__.py]", "[compile][/usr/lib/python3.11/re/_compiler.py]",
                      "[parse][/usr/lib/python3.11/re/_parser.py]" },
                    { "compile (re/__init__.py)", "compile (_compiler.py)", "parse" } },
        // every file of one name to the same depth, so that they read alike
        label_case{ "same_base_name_in_two_folders",
                    { "[run][/srv/a/tool.py]", "[run][/srv/b/tool.py]", "[run][/srv/b/other.py]" },
                    { "run (a/tool.py)", "run (b/tool.py)", "run (b/other.py)" } },
        label_case{ "same_tail_up_to_the_root", { "[f][/x.py]", "[f][x.py]" }, { "f (/x.py)", "f (x.py)" } },
        label_case{ "base_names_only", { "[get][__init__.py]", "[get][x.py]" }, { "get (__init__.py)", "get (x.py)" } },
        label_case{ "one_file_two_lines", { "[f][/a/x.py:3]", "[f][/a/x.py:9]" }, { "f (x.py:3)", "f (x.py:9)" } },
        label_case{ "with_arguments", { "[f(a=1)][/a/x.py]", "[f(a=1)][/b/x.py]", "[f(a=2)][/a/x.py]" },
                    { "f(a=1) (a/x.py)", "f(a=1) (b/x.py)", "f(a=2)" } },
        label_case{ "bare_labels", { "compile", "_compile", "compile:12" }, { "compile", "_compile", "compile:12" } },
        label_case{ "not_a_label_with_a_file", { "[f]", "[][x.py]", "[f][]", "[f]x.py]" },
                    { "[f]", "[][x.py]", "[f][]", "[f]x.py]" } }),
    [](const testing::TestParamInfo<label_case>& _info) { return std::string{ _info.param.name }; });

TEST(StandinReport, ANameReadsTheSameInEveryThread)
{
    call_tree _first{ 0 }, _second{ 1 };
    make(_first, { "[compile][/lib/re/__init__.py]", 0, 10 });
    make(_second, { "[compile][/lib/re/_compiler.py]", 0, 10 });
    // The two compile labels are in different trees yet still show their files, so clashing names
    // are found across all the trees printed together.
    std::vector<row> _expected = { { "1", "0.010", "compile (re/__init__.py)" },
                                   { "1", "0.010", "compile (_compiler.py)" } };
    EXPECT_EQ(rows(report({ &_first, &_second })), _expected);
}
