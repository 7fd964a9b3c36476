#pragma once

#include <cstddef>
#include <functional>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace quarlen_tool::csv
{
// Receives one batch of text; the view lives only for the call. False stops the writing.
using Sink = std::function<bool(std::string_view)>;

// A batch goes to the sink once it holds at least this many bytes after a whole row.
inline constexpr size_t kBatchBytes = 262144;

// The field between double quotes, with each double quote doubled.
std::string quote(std::string_view field);

namespace detail
{
// A failed stream drops everything written after it (a row writer's error, or no memory left to
// grow the batch): never hand over or report such a batch as written.
inline void require_whole(const std::ostream& batch, const char* what)
{
    if(batch.fail())
        throw std::ios_base::failure(std::string{ "csv: " } + what + " left the batch stream failed");
}
}  // namespace detail

// Writes the header verbatim, then each row through `write_row` followed by a line feed, handing
// the text to `sink` in batches so that memory stays near one batch. Returns false as soon as the
// sink refuses a batch. Exceptions of `write_row` and `sink` pass through.
template <typename Range, typename WriteRow>
bool format(std::string_view header, const Range& rows, WriteRow write_row, const Sink& sink)
{
    std::ostringstream batch;
    auto flush_batch = [&sink, &batch]() {
        // Emptied before the sink runs, so a sink that throws leaves nothing behind; the batch
        // keeps its buffer for the next rows.
        std::string text = batch.str();
        batch.str(std::string{});
        if(text.empty()) return true;
        return sink(std::string_view{ text });
    };

    batch << header;
    detail::require_whole(batch, "the header");
    for(const auto& row : rows)
    {
        write_row(static_cast<std::ostream&>(batch), row);
        batch << '\n';
        detail::require_whole(batch, "a row");
        if(static_cast<size_t>(batch.tellp()) >= kBatchBytes && !flush_batch()) return false;
    }
    return flush_batch();
}
}  // namespace quarlen_tool::csv
