/*
 * Tests csv::format, which writes a header and then each row through a caller's row writer, ends
 * every row with '\n', and hands the text to a Sink in batches of whole rows; it also tests
 * csv::quote. A recording_sink keeps every batch it is given and refuses after a chosen count, so
 * tests can check batch sizes, the joined text and where writing stops. A replaced global operator
 * new can be made to fail above a per-thread limit, which lets one test make the stream's storage
 * fail to grow. Other tests check that exceptions from the row writer or the sink, an empty Sink
 * and a broken stream all come out of format.
 */
#include "utils/csv/csv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace
{
// Allocations above this size fail on the thread that sets it, as under an address-space limit.
thread_local size_t t_allocation_limit = SIZE_MAX;

// Sets the calling thread's limit for the object's lifetime and lifts it in the destructor, so the
// limit ends with its scope even when the code inside throws.
struct allocation_limit
{
    explicit allocation_limit(size_t bytes) { t_allocation_limit = bytes; }
    ~allocation_limit() { t_allocation_limit = SIZE_MAX; }
};
}  // namespace

// Out of line, so that the compiler does not pair the inner malloc and free with new and delete.
[[gnu::noinline]] void* operator new(size_t size)
{
    // Throws before malloc is called, so requests above the limit fail even when memory is free;
    // the limit is thread_local, so other threads allocate as usual.
    if(size > t_allocation_limit) throw std::bad_alloc();
    // A zero-byte request asks malloc for one byte, so that a non-null pointer comes back as
    // operator new requires.
    if(void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// Both forms free with std::free to match the malloc in operator new.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace
{
namespace csv = quarlen_tool::csv;

using row_t = std::pair<int, std::string>;

void write_row(std::ostream& out, const row_t& row)
{
    // Writes no line end: format appends the '\n' after each row, as the expected text in the
    // tests shows.
    out << row.first << ',' << csv::quote(row.second);
}

// Rows given as their whole text.
void write_text(std::ostream& out, const std::string& text) { out << text; }

// Every row quotes the same 43-character name, so a row takes its id's digits plus 47 bytes: 48
// for id 0 and 52 for id 49999.
std::vector<row_t> kernel_rows(int count)
{
    std::vector<row_t> rows;
    for(int id = 0; id < count; ++id)
        rows.emplace_back(id, "a kernel name long enough to fill the batch");
    return rows;
}

// A sink that keeps every batch and accepts the first `accepted` of them.
struct recording_sink
{
    // `accepted` is how many batches to accept: the default accepts all of them, and 0 refuses the
    // first.
    explicit recording_sink(size_t accepted = SIZE_MAX)
    : m_accepted{ accepted }
    {}

    csv::Sink sink()
    {
        // Captures this, so the recorder must outlive the returned Sink. The batch is stored
        // before the answer, so a refused batch is recorded too: with m_accepted 1, the second
        // call stores its batch and returns 2 <= 1, which is false.
        return [this](std::string_view batch) {
            m_batches.emplace_back(batch);
            return m_batches.size() <= m_accepted;
        };
    }

    std::vector<size_t> sizes() const
    {
        std::vector<size_t> result;
        for(const auto& batch : m_batches)
            result.push_back(batch.size());
        return result;
    }

    std::string joined() const
    {
        std::string result;
        for(const auto& batch : m_batches)
            result += batch;
        return result;
    }

    size_t                   m_accepted;
    std::vector<std::string> m_batches;
};
}  // namespace

TEST(CsvWriter, KernelRowsGoOutInTheExpectedBatches)
{
    recording_sink recorder;
    EXPECT_TRUE(csv::format("id,name\n", kernel_rows(50000), write_row, recorder.sink()));

    // A batch goes out at the first row that brings the buffered text to kBatchBytes, so each
    // batch passes that size by less than one row, and the rest goes out at the end. The total
    // checks out: 8 header bytes plus 50000 * 47 plus 238890 digits for ids 0 to 49999 gives
    // 2588898.
    std::vector<size_t> expected = { 262160, 262182 };
    expected.insert(expected.end(), 7, 262184);
    expected.push_back(229268);
    EXPECT_EQ(recorder.sizes(), expected);

    const auto text = recorder.joined();
    EXPECT_EQ(text.size(), 2588898u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50001);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.substr(0, 56), "id,name\n0,\"a kernel name long enough to fill the batch\"\n");
    EXPECT_EQ(text.substr(text.size() - 52),
              "49999,\"a kernel name long enough to fill the batch\"\n");
}

// Table cases print as their names, not as the raw bytes of their fields.
template <typename CaseT>
    requires requires(const CaseT& c) { c.name; }
// Limited to types with a `name` member, so that gtest prints the table cases below by their
// names.
std::ostream& operator<<(std::ostream& out, const CaseT& c)
{
    return out << c.name;
}

struct batching_case
{
    const char*         name;
    std::string         header;
    std::vector<size_t> row_lengths;  // each row's text, without its line end
    std::vector<size_t> expected_batches;
};

class CsvBatching : public testing::TestWithParam<batching_case>
{};

TEST_P(CsvBatching, HandsOverWholeRowsFromTheBatchSize)
{
    const auto&              param = GetParam();
    std::vector<std::string> rows;
    for(size_t length : param.row_lengths)
        rows.emplace_back(length, 'x');

    recording_sink recorder;
    // write_text writes each row of x's as it is, so the sizes in the table count only the row
    // text plus the '\n' that format adds.
    EXPECT_TRUE(csv::format(param.header, rows, write_text, recorder.sink()));
    EXPECT_EQ(recorder.sizes(), param.expected_batches);

    std::string expected_text = param.header;
    for(const auto& row : rows)
        expected_text += row + '\n';
    EXPECT_EQ(recorder.joined(), expected_text);
}

constexpr size_t kFull = csv::kBatchBytes;

// Only a row can complete a batch, never the header alone, and whatever is left goes out at the
// end. For example, a row of kFull - 2 bytes plus its '\n' makes kFull - 1, which waits; a
// following 1-byte row then brings the total to kFull + 1 in one batch.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CsvBatching,
    testing::Values(
        batching_case{ "EmptyHeaderNoRowsCallsNoSink", "", {}, {} },
        batching_case{ "HeaderAloneGoesOutAtTheEnd", "id,name\n", {}, { 8 } },
        batching_case{ "EmptyRowIsALineFeed", "", { 0 }, { 1 } },
        batching_case{ "ExactlyFullBatchGoesAtOnce", "", { kFull - 1 }, { kFull } },
        batching_case{ "ExactlyFullThenOneMore", "", { kFull - 1, 1 }, { kFull, 2 } },
        batching_case{ "OneByteShortWaitsForTheEnd", "", { kFull - 2 }, { kFull - 1 } },
        batching_case{ "OneByteShortWaitsForTheNextRow", "", { kFull - 2, 1 }, { kFull + 1 } },
        batching_case{ "FullHeaderWaitsForTheFirstRow", std::string(kFull, 'h'), { 1 },
                       { kFull + 2 } },
        batching_case{ "FullHeaderWithNoRowsGoesAtTheEnd", std::string(kFull, 'h'), {},
                       { kFull } }),
    [](const auto& info) { return std::string(info.param.name); });

struct refusal_case
{
    const char* name;
    const char* header;
    int         rows;
    size_t      accepted;
    size_t      expected_calls;
    bool        expected_result;
};

class CsvRefusal : public testing::TestWithParam<refusal_case>
{};

TEST_P(CsvRefusal, StopsAtTheFirstRefusedBatch)
{
    const auto&    param = GetParam();
    recording_sink recorder(param.accepted);
    long           rows_written = 0;
    const auto     counting     = [&rows_written](std::ostream& out, const row_t& row) {
        ++rows_written;
        write_row(out, row);
    };
    // format returns false once a batch is refused and true otherwise. With 50000 rows and
    // accepted 9, the tenth and last batch is refused, so all ten calls still happen and the
    // result is false.
    EXPECT_EQ(csv::format(param.header, kernel_rows(param.rows), counting, recorder.sink()),
              param.expected_result);
    EXPECT_EQ(recorder.m_batches.size(), param.expected_calls);

    // No row is written after the refused batch: every row written went out in a batch.
    const auto text = recorder.joined();
    const std::string_view header{ param.header };
    // The refused batch is recorded, so its rows are counted in the text; any row written after it
    // would make rows_written larger than the count of line ends.
    EXPECT_EQ(rows_written, std::count(text.begin(), text.end(), '\n') -
                                std::count(header.begin(), header.end(), '\n'));
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, CsvRefusal,
    testing::Values(refusal_case{ "HeaderOnlyRefused", "id,name\n", 0, 0, 1, false },
                    refusal_case{ "HeaderOnlyAccepted", "id,name\n", 0, 1, 1, true },
                    refusal_case{ "OneRowRefused", "id,name\n", 1, 0, 1, false },
                    refusal_case{ "FirstOfManyRefused", "id,name\n", 50000, 0, 1, false },
                    refusal_case{ "SecondOfManyRefused", "id,name\n", 50000, 1, 2, false },
                    refusal_case{ "LastOfManyRefused", "id,name\n", 50000, 9, 10, false },
                    refusal_case{ "EmptyHeaderNoRowsNeverAsks", "", 0, 0, 0, true }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CsvWriter, RowWriterExceptionPassesThrough)
{
    recording_sink recorder;
    const auto     rows      = kernel_rows(20000);
    auto           throwing  = [](std::ostream& out, const row_t& row) {
        if(row.first == 15000) throw std::runtime_error("row writer failed");
        write_row(out, row);
    };
    // Row 15000 comes after the last row of the second batch, so the text buffered with it is
    // never handed over once the writer throws.
    EXPECT_THROW(csv::format("id,name\n", rows, throwing, recorder.sink()), std::runtime_error);
    // Only the two batches completed before the failing row were handed over.
    EXPECT_EQ(recorder.sizes(), (std::vector<size_t>{ 262160, 262182 }));
}

TEST(CsvWriter, SinkExceptionPassesThroughAndEndsTheWriting)
{
    int        calls = 0;
    const auto sink  = [&calls](std::string_view) -> bool {
        ++calls;
        throw std::logic_error("sink failed");
    };
    EXPECT_THROW(csv::format("id,name\n", kernel_rows(50000), write_row, sink), std::logic_error);
    // A single call shows that the exception ends the writing: the sink is not called again,
    // either for later rows or for a final batch.
    EXPECT_EQ(calls, 1);
}

TEST(CsvWriter, EmptySinkFailsOnlyWhenThereIsText)
{
    // A default-constructed Sink holds no target. format calls it only when there is text, so an
    // empty header with no rows returns true without touching it.
    const csv::Sink empty;
    EXPECT_THROW(csv::format("id,name\n", std::vector<row_t>{}, write_row, empty),
                 std::bad_function_call);
    EXPECT_TRUE(csv::format("", std::vector<row_t>{}, write_row, empty));
}

// A row writer that breaks the stream would otherwise lose every later row silently.
TEST(CsvWriter, BrokenStreamIsAnErrorNotLostRows)
{
    recording_sink recorder;
    const auto     breaking = [](std::ostream& out, const row_t& row) {
        // Sets badbit before row 1 is written. format throws ios_base::failure and hands over
        // nothing, not even the header and row 0 it had already buffered.
        if(row.first == 1) out.setstate(std::ios::badbit);
        write_row(out, row);
    };
    EXPECT_THROW(csv::format("id,name\n", kernel_rows(3), breaking, recorder.sink()),
                 std::ios_base::failure);
    EXPECT_TRUE(recorder.m_batches.empty());
}

// With no rows the header is all there is: a header that did not fit must not go out cut short.
TEST(CsvWriter, HeaderThatDoesNotFitIsAnErrorNotCutShort)
{
    // Built before the limit is set, so the limit applies only to allocations made inside format.
    const std::string header(4 * csv::kBatchBytes, 'h');
    recording_sink    recorder;
    {
        // Half a batch above kBatchBytes, so the stream's storage cannot grow to hold the 4 *
        // kBatchBytes header and the stream fails. The inner scope lifts the limit before the
        // checks below.
        const allocation_limit limit{ csv::kBatchBytes + csv::kBatchBytes / 2 };
        EXPECT_THROW(csv::format(header, std::vector<row_t>{}, write_row, recorder.sink()),
                     std::ios_base::failure);
    }
    EXPECT_TRUE(recorder.m_batches.empty());
}

struct quote_case
{
    const char* name;
    std::string field;
    std::string expected;
};

class CsvQuote : public testing::TestWithParam<quote_case>
{};

TEST_P(CsvQuote, QuotesEveryFieldAndDoublesOnlyQuotes)
{
    // quote wraps every field in double quotes and doubles each quote inside it; commas, line
    // ends, bytes above 0x7f and NUL pass through unchanged.
    EXPECT_EQ(csv::quote(GetParam().field), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, CsvQuote,
    testing::Values(quote_case{ "Empty", "", "\"\"" },
                    quote_case{ "Plain", "plain", "\"plain\"" },
                    quote_case{ "Comma", "a,b", "\"a,b\"" },
                    quote_case{ "EmbeddedQuotes", "say \"hi\"", "\"say \"\"hi\"\"\"" },
                    quote_case{ "LoneQuote", "\"", "\"\"\"\"" },
                    quote_case{ "LineEnds", "line\nfeed\r\n", "\"line\nfeed\r\n\"" },
                    quote_case{ "BytesBeyondAscii", "caf\xc3\xa9 \xff", "\"caf\xc3\xa9 \xff\"" },
                    quote_case{ "NulByte", std::string("nul\0byte", 8),
                                std::string("\"nul\0byte\"", 10) }),
    [](const auto& info) { return std::string(info.param.name); });
