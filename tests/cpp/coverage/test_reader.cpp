/*
 * Tests read_coverage, which parses the JSON that write_coverage produces into an optional summary
 * and an optional record list. The cases cover a round trip, keys in any order, texts that give
 * nothing, and reads that stop at a bad member but keep what came before. They also cover
 * duplicate keys, raw string bytes and values split across the reader's input blocks. Helpers feed
 * text through a string stream, wrap members in the two outer objects and compare every field,
 * since the record's == ignores count, line and source.
 */
#include "coverage_samples.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace coverage_samples;
using zorvik::coverage::loaded_coverage;
using zorvik::coverage::read_coverage;
using zorvik::coverage::write_coverage;

namespace
{
loaded_coverage read_text(const std::string& _text)
{
    std::istringstream _iss{ _text };
    return read_coverage(_iss);
}


std::string wrapped(const std::string& _coverage_members)
{
    // Cases write only the coverage object's members; this adds the two outer objects and closes
    // all three braces.
    return R"({"zorvik": {"coverage": {)" + _coverage_members + "}}}";
}

void expect_same_record(const coverage_data& _a, const coverage_data& _b)
{
    EXPECT_EQ(_a.count, _b.count);
    EXPECT_EQ(_a.address, _b.address);
    EXPECT_EQ(_a.line, _b.line);
    EXPECT_EQ(_a.module, _b.module);
    EXPECT_EQ(_a.function, _b.function);
    EXPECT_EQ(_a.source, _b.source);
}

void expect_same_summary(const code_coverage& _a, const code_coverage& _b)
{
    EXPECT_EQ(_a.count, _b.count);
    EXPECT_EQ(_a.size, _b.size);
    EXPECT_EQ(_a.covered.addresses, _b.covered.addresses);
    EXPECT_EQ(_a.covered.modules, _b.covered.modules);
    EXPECT_EQ(_a.covered.functions, _b.covered.functions);
    EXPECT_EQ(_a.possible.addresses, _b.possible.addresses);
    EXPECT_EQ(_a.possible.modules, _b.possible.modules);
    EXPECT_EQ(_a.possible.functions, _b.possible.functions);
}

void expect_same_records(const coverage_data_vector_t& _a, const coverage_data_vector_t& _b)
{
    ASSERT_EQ(_a.size(), _b.size());
    for(size_t _i = 0; _i < _a.size(); ++_i)
        expect_same_record(_a[_i], _b[_i]);
}

code_coverage named_summary()
{
    auto _summary              = small_summary();
    // Names with a quote, a tab and a backslash must survive escaping on the way out and decoding
    // on the way back in.
    _summary.covered.modules   = { "m\"1", "tab\there" };
    _summary.possible.modules  = { "m\"1", "tab\there", "z\\" };
    _summary.possible.functions = { "f", "g" };
    return _summary;
}

coverage_data_vector_t named_details()
{
    auto _details        = small_details();
    _details[0].module   = "pkg/mod.py";
    _details[0].function = "run";
    _details[0].source   = "run(a, b=\"x\")";
    // The largest count checks that integers come back exactly, with no pass through a double.
    _details[1].count    = std::numeric_limits<size_t>::max();
    return _details;
}
}  // namespace

TEST(coverage_reader, reads_back_what_was_written)
{
    auto _loaded = read_text(write_coverage(named_summary(), named_details()));
    ASSERT_TRUE(_loaded.summary && _loaded.details);
    expect_same_summary(*_loaded.summary, named_summary());
    expect_same_records(*_loaded.details, named_details());
}

TEST(coverage_reader, finds_keys_in_any_order_and_skips_unknown_ones)
{
    // Keys come in other orders, and unknown members at every level are skipped even when they
    // hold arrays, null or true. Duplicate set elements collapse, so [32, 16, 32] reads as {16,
    // 32}.
    auto _text = wrapped(R"("extra": [1, {"a": null}],
        "details": [{"source": "s", "module": "m", "function": "f", "address": 16, "line": 3,
                     "count": 2, "note": true}],
        "summary": {"possible": {"functions": [], "modules": [], "addresses": [32, 16, 32]},
                    "covered": {"addresses": [], "modules": ["b", "a", "b"], "functions": []},
                    "coverage": {"total": NaN}, "size": 4, "count": 1})");
    auto _loaded = read_text(_text);
    ASSERT_TRUE(_loaded.summary && _loaded.details);
    EXPECT_EQ(_loaded.summary->count, 1u);
    EXPECT_EQ(_loaded.summary->size, 4u);
    EXPECT_EQ(_loaded.summary->possible.addresses, (code_coverage::int_set_t{ 16, 32 }));
    EXPECT_EQ(_loaded.summary->covered.modules, (code_coverage::str_set_t{ "a", "b" }));
    ASSERT_EQ(_loaded.details->size(), 1u);
    expect_same_record(_loaded.details->front(), coverage_data{ 2, 16, 3, "m", "f", "s" });
}

struct unreadable_case
{
    const char* name;
    std::string text;
};

class unreadable_text : public ::testing::TestWithParam<unreadable_case>
{};

TEST_P(unreadable_text, gives_neither_summary_nor_records)
{
    auto _loaded = read_text(GetParam().text);
    EXPECT_FALSE(_loaded.summary);
    EXPECT_FALSE(_loaded.details);
}

// Both optionals stay empty unless the text is exactly one JSON object holding the two outer
// objects. A number or array root, comments, a trailing comma, any text or NUL after the root, a
// number beyond double range, and nesting too deep each reject the whole text, even when the deep
// nesting sits inside a member that would be skipped. The last argument names each case after its
// name field.
INSTANTIATE_TEST_SUITE_P(
    cases, unreadable_text,
    ::testing::Values(
        unreadable_case{ "empty", "" }, unreadable_case{ "blank", "   \n" },
        unreadable_case{ "empty_array", "[]" }, unreadable_case{ "empty_object", "{}" },
        unreadable_case{ "null", "null" }, unreadable_case{ "number", "17" },
        unreadable_case{ "not_json", "not json" },
        unreadable_case{ "zorvik_number", R"({"zorvik": 5})" },
        unreadable_case{ "zorvik_empty", R"({"zorvik": {}})" },
        unreadable_case{ "coverage_array", R"({"zorvik": {"coverage": []}})" },
        unreadable_case{ "zorvik_array", R"({"zorvik": [{"coverage": {}}]})" },
        unreadable_case{ "truncated", std::string{ small_file_text }.substr(0, 300) },
        unreadable_case{ "text_after_root", std::string{ small_file_text } + " x" },
        unreadable_case{ "nul_after_root", std::string{ small_file_text } + std::string{ "\0", 1 } },
        unreadable_case{ "second_root", R"({"zorvik": {"coverage": {}}})" "\n{}" },
        unreadable_case{ "trailing_comma", R"({"zorvik": {"coverage": {}}, })" },
        unreadable_case{ "comment", R"({"zorvik": /* c */ {"coverage": {}}})" },
        unreadable_case{ "number_too_big", R"({"zorvik": {"coverage": {"summary": {"count": 1e400}}}})" },
        unreadable_case{ "million_nested_arrays", std::string(1000000, '[') },
        unreadable_case{ "too_deep_unknown_value", "{\"deep\": " + std::string(5000, '[') +
                                                      std::string(5000, ']') +
                                                      ", \"zorvik\": {\"coverage\": {}}}" }),
    [](const auto& _info) { return std::string{ _info.param.name }; });

// The nesting limit counts the levels inside the root object.
TEST(coverage_reader, nesting_limit_at_its_boundary)
{
    // 512 nested arrays in an unknown member still read. 513 reject the whole text, and the valid
    // coverage object after them is then ignored.
    auto _beside_a_document = [](size_t _depth) {
        return read_text("{\"deep\": " + std::string(_depth, '[') + std::string(_depth, ']') +
                         ", \"zorvik\": {\"coverage\": {}}}");
    };
    auto _deepest = _beside_a_document(512);
    EXPECT_TRUE(_deepest.summary && _deepest.details);
    auto _too_deep = _beside_a_document(513);
    EXPECT_FALSE(_too_deep.summary || _too_deep.details);
}

TEST(coverage_reader, takes_a_moderately_deep_unknown_value)
{
    auto _loaded = read_text("{\"deep\": " + std::string(200, '[') + std::string(200, ']') +
                             ", \"zorvik\": {\"coverage\": {}}}");
    // 200 levels is well inside the limit of 512.
    EXPECT_TRUE(_loaded.summary && _loaded.details);
}

// Each row: the coverage object's members, what the summary then holds, how many records.
struct partial_case
{
    const char* name;
    std::string members;
    size_t      count;
    size_t      size;
    size_t      covered_addresses;
    size_t      details;
};

class partial_reading : public ::testing::TestWithParam<partial_case>
{};

TEST_P(partial_reading, keeps_what_was_read_before_the_failure)
{
    const auto& _c      = GetParam();
    // Reading stops at the first member of wrong type or value. The summary and list still exist
    // and hold what was read before that member, with zeros and empty sets after it.
    auto        _loaded = read_text(wrapped(_c.members));
    ASSERT_TRUE(_loaded.summary && _loaded.details);
    EXPECT_EQ(_loaded.summary->count, _c.count);
    EXPECT_EQ(_loaded.summary->size, _c.size);
    EXPECT_EQ(_loaded.summary->covered.addresses.size(), _c.covered_addresses);
    EXPECT_EQ(_loaded.details->size(), _c.details);
}

// A summary that reads completely, with one covered address, placed ahead of the details cases.
const std::string full_summary = R"("summary": {"count": 1, "size": 2,
    "covered": {"addresses": [16], "modules": [], "functions": []},
    "possible": {"addresses": [16, 32], "modules": [], "functions": []}})";

// Counts must be plain non-negative integers that fit in 64 bits: -1, -0, 1.0 and 2^64 each stop
// reading. A -0 among the addresses keeps only the 16 before it. A summary of the wrong type stops
// reading before the details. In details, an element that fails still adds a record, so [[], {}]
// gives two.
INSTANTIATE_TEST_SUITE_P(
    cases, partial_reading,
    ::testing::Values(
        partial_case{ "empty_coverage", "", 0, 0, 0, 0 },
        partial_case{ "summary_is_array", R"("summary": [], "details": [{}])", 0, 0, 0, 0 },
        partial_case{ "size_is_text", R"("summary": {"count": 4, "size": "2"})", 4, 0, 0, 0 },
        partial_case{ "count_negative", R"("summary": {"count": -1, "size": 2})", 0, 0, 0, 0 },
        partial_case{ "count_negative_zero", R"("summary": {"count": -0, "size": 2})", 0, 0, 0, 0 },
        partial_case{ "address_negative_zero",
                      R"("summary": {"count": 1, "size": 2, "covered": {"addresses": [16, -0]}})",
                      1, 2, 1, 0 },
        partial_case{ "count_fraction", R"("summary": {"count": 1.0, "size": 2})", 0, 0, 0, 0 },
        partial_case{ "count_above_64_bits",
                      R"("summary": {"count": 18446744073709551616, "size": 2})", 0, 0, 0, 0 },
        partial_case{ "address_is_text",
                      R"("summary": {"count": 1, "size": 2, "covered": {"addresses": [16, "x"]}})",
                      1, 2, 1, 0 },
        partial_case{ "modules_is_object",
                      R"("summary": {"count": 1, "size": 2, "covered": {"addresses": [16],
                         "modules": {}}})",
                      1, 2, 1, 0 },
        partial_case{ "details_missing", full_summary, 1, 2, 1, 0 },
        partial_case{ "details_is_object", full_summary + R"(, "details": {"a": {}})", 1, 2, 1, 0 },
        partial_case{ "details_element_is_array", full_summary + R"(, "details": [[], {}])", 1, 2,
                      1, 2 },
        partial_case{ "complete", full_summary + R"(, "details": [{"count": 1, "line": 1,
                      "address": 1, "module": "", "function": "", "source": ""}])",
                      1, 2, 1, 1 }),
    [](const auto& _info) { return std::string{ _info.param.name }; });

TEST(coverage_reader, a_record_that_fails_leaves_the_rest_default)
{
    // The second record lacks source, which counts as a failure: it keeps its five fields with an
    // empty source. The third record is still added but left entirely at its defaults.
    auto _text   = wrapped(full_summary + R"(, "details": [
        {"count": 1, "line": 2, "address": 3, "module": "m", "function": "f", "source": "s"},
        {"count": 4, "line": 5, "address": 6, "module": "n", "function": "g"},
        {"count": 7, "line": 8, "address": 9, "module": "o", "function": "h", "source": "u"}])");
    auto _loaded = read_text(_text);
    ASSERT_TRUE(_loaded.summary && _loaded.details);
    ASSERT_EQ(_loaded.details->size(), 3u);
    expect_same_record((*_loaded.details)[0], coverage_data{ 1, 3, 2, "m", "f", "s" });
    expect_same_record((*_loaded.details)[1], coverage_data{ 4, 6, 5, "n", "g", "" });
    expect_same_record((*_loaded.details)[2], coverage_data{});
}

TEST(coverage_reader, keeps_string_bytes_as_they_are)
{
    auto _text   = wrapped(full_summary + R"(, "details": [{"count": 1, "line": 2, "address": 3,
        "module": "a\u0000b", "function": "\u00e9", "source": ")" "\xff\xfe" R"("}])");
    auto _loaded = read_text(_text);
    ASSERT_TRUE(_loaded.details);
    ASSERT_EQ(_loaded.details->size(), 1u);
    EXPECT_EQ(_loaded.details->front().module, std::string("a\0b", 3));
    EXPECT_EQ(_loaded.details->front().function, "\xc3\xa9");
    EXPECT_EQ(_loaded.details->front().source, "\xff\xfe");
}

TEST(coverage_reader, matches_keys_by_their_full_bytes)
{
    // A key that begins with count but has more bytes after a NUL is not count, so its 5 is
    // skipped and the later 2 is read.
    auto _text   = wrapped(R"("summary": {"count\u0000x": 5, "count": 2, "size": 3})");
    auto _loaded = read_text(_text);
    ASSERT_TRUE(_loaded.summary);
    EXPECT_EQ(_loaded.summary->count, 2u);
    EXPECT_EQ(_loaded.summary->size, 3u);
}

// Rows: the summary's members and the count and size read. The member at the reader's position
// wins when its key matches; otherwise the first member with the key does.
struct duplicate_case
{
    const char* name;
    const char* summary;
    size_t      count;
    size_t      size;
};

class duplicated_key : public ::testing::TestWithParam<duplicate_case>
{};

TEST_P(duplicated_key, reads_the_member_found_by_position_then_by_order)
{
    auto _loaded = read_text(wrapped(std::string{ R"("summary": {)" } + GetParam().summary + "}"));
    ASSERT_TRUE(_loaded.summary);
    EXPECT_EQ(_loaded.summary->count, GetParam().count);
    EXPECT_EQ(_loaded.summary->size, GetParam().size);
}

// First row: count is found by search at the second member, which moves the reader's position to
// the third member; its key is size, so 2 wins. Second row: after count the position holds x, so
// size is searched from the start and the first one, 9, is taken.
INSTANTIATE_TEST_SUITE_P(
    cases, duplicated_key,
    ::testing::Values(
        duplicate_case{ "member_at_the_position", R"("size": 9, "count": 1, "size": 2)", 1, 2 },
        duplicate_case{ "first_member_otherwise", R"("count": 1, "x": 0, "size": 9, "size": 2)", 1,
                        9 }),
    [](const auto& _info) { return std::string{ _info.param.name }; });

namespace
{
// The reader takes its text in blocks of this many bytes.
constexpr size_t read_block = 65536;

// Pads `_members` so that the character after the mark "|" (which is removed) begins a new
// read block.
std::string with_block_boundary_at_mark(std::string _members)
{
    // Head, pad and tail take read_block minus _mark bytes, so the byte at index _mark of the
    // members lands at offset read_block, the first byte of the second block. The padding sits in
    // an unknown string member, which the reader skips.
    const auto _mark = _members.find('|');
    _members.erase(_mark, 1);
    const std::string _head = R"({"zorvik": {"coverage": {"pad": ")";
    const std::string _tail = R"(", )";
    const auto        _pad  = read_block - _head.size() - _tail.size() - _mark;
    return _head + std::string(_pad, 'x') + _tail + _members + "}}}";
}
}  // namespace

struct boundary_case
{
    const char* name;
    const char* members;
};

class block_boundary : public ::testing::TestWithParam<boundary_case>
{};

TEST_P(block_boundary, splits_no_value)
{
    auto _text = with_block_boundary_at_mark(full_summary + ", " + GetParam().members);
    // Guards that the text really reaches the second block.
    ASSERT_GT(_text.size(), read_block);
    auto _loaded = read_text(_text);
    ASSERT_TRUE(_loaded.details);
    ASSERT_EQ(_loaded.details->size(), 1u);
    expect_same_record(_loaded.details->front(),
                       coverage_data{ 1234567890, 3, 2, "module.py", "f", "s" });
}

// The split falls inside a string value, a number and a key; each must be joined across the blocks
// to give the same record.
INSTANTIATE_TEST_SUITE_P(
    cases, block_boundary,
    ::testing::Values(
        boundary_case{ "inside_a_string", R"("details": [{"count": 1234567890, "line": 2,
            "address": 3, "module": "mod|ule.py", "function": "f", "source": "s"}])" },
        boundary_case{ "inside_a_number", R"("details": [{"count": 12345|67890, "line": 2,
            "address": 3, "module": "module.py", "function": "f", "source": "s"}])" },
        boundary_case{ "inside_a_key", R"("details": [{"count": 1234567890, "line": 2,
            "address": 3, "mod|ule": "module.py", "function": "f", "source": "s"}])" }),
    [](const auto& _info) { return std::string{ _info.param.name }; });
