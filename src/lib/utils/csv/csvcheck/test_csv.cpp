/*
 * Tests the batched CSV writer and the field quoting. The fixture's format collects every batch
 * the sink receives into one text and counts the sink calls. The failure tests pass sinks that
 * refuse a batch and check that format returns false.
 */
#include "test_csv.hpp"

#include "utils/csv/csv.hpp"

#include <algorithm>
#include <ostream>
#include <string_view>

namespace
{
const char* const kHeader = "id,name\n";

void write_row(std::ostream& out, const std::pair<int, std::string>& row)
{
    out << row.first << ',' << quarlen_tool::csv::quote(row.second);
}

std::vector<std::pair<int, std::string>> many_rows()
{
    std::vector<std::pair<int, std::string>> rows;
    rows.reserve(50000);
    // Each row takes about 50 bytes: id 12345 gives 5 + 1 + 45 + 1 = 52. So 50000 rows make about
    // 2.5 MB, several times the 262144-byte batch, and force many flushes.
    for(int id = 0; id < 50000; ++id)
        rows.emplace_back(id, "a kernel name long enough to fill the batch");
    return rows;
}
}  // namespace

std::string TestCsv::format(const std::vector<row_t>& rows)
{
    // Reset so that each call counts only its own sink calls.
    m_batches = 0;
    std::string text;
    const bool ok = quarlen_tool::csv::format(kHeader, rows, write_row,
                                              [this, &text](std::string_view batch) {
                                                  ++m_batches;
                                                  text.append(batch);
                                                  return true;
                                              });
    EXPECT_TRUE(ok);
    return text;
}

TEST_F(TestCsv, NoRows_WritesOnlyTheHeader)
{
    EXPECT_EQ(format({}), kHeader);
}

TEST_F(TestCsv, Rows_AreWrittenOnePerLineInOrder)
{
    EXPECT_EQ(format({ { 1, "first" }, { 2, "second" } }),
              std::string(kHeader) + "1,\"first\"\n" + "2,\"second\"\n");
}

TEST_F(TestCsv, ManyRows_AreAllWrittenAcrossBatches)
{
    const auto rows = many_rows();
    const auto text = format(rows);
    // One line feed per row plus the one that ends the header.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(rows.size()) + 1);
    EXPECT_GT(m_batches, 1);
}

TEST_F(TestCsv, SinkFailureMidStream_StopsAndIsReported)
{
    const auto rows  = many_rows();
    int        calls = 0;
    EXPECT_FALSE(quarlen_tool::csv::format(kHeader, rows, write_row,
                                           [&calls](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST_F(TestCsv, SinkFailureOnTheFinalBatch_IsReported)
{
    const std::vector<row_t> rows = { { 1, "first" } };
    // One row stays far below the batch size, so only the final flush reaches the sink, and its
    // refusal must become the return value.
    EXPECT_FALSE(quarlen_tool::csv::format(kHeader, rows, write_row,
                                           [](std::string_view) { return false; }));
}

TEST_F(TestCsv, FieldWithACommaOrQuote_IsQuoted)
{
    EXPECT_EQ(quarlen_tool::csv::quote("a,b"), "\"a,b\"");
    EXPECT_EQ(quarlen_tool::csv::quote("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(quarlen_tool::csv::quote(""), "\"\"");
}
