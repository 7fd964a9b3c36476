// Formats N generated rows into a sink that discards them; prints throughput and peak memory.
// Usage: csv-memory ROWS
#include "utils/csv/csv.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <ostream>
#include <ranges>
#include <string>

namespace
{
// Bytes currently held by C++ allocations, measured with malloc_usable_size, so a 10-byte request
// may count as more.
std::atomic<size_t> live_heap_bytes{ 0 };
std::atomic<size_t> peak_heap_bytes{ 0 };

void note_allocated(void* ptr)
{
    const size_t now = live_heap_bytes += malloc_usable_size(ptr);
    size_t       peak = peak_heap_bytes.load();
    // The peak is raised only when this total exceeds it. A failed exchange reloads peak, so the
    // loop ends once the stored peak is at least now, even when threads race.
    while(now > peak && !peak_heap_bytes.compare_exchange_weak(peak, now))
    {}
}

void note_freed(void* ptr) { live_heap_bytes -= malloc_usable_size(ptr); }

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // On Linux ru_maxrss is in kibibytes and is the peak since start, so the figure taken before
    // formatting already includes start-up.
    return usage.ru_maxrss;
}

void write_row(std::ostream& out, int id)
{
    out << id << ',' << quarlen_tool::csv::quote("a kernel name long enough to fill the batch");
}
}  // namespace

// Every C++ allocation is counted, so the peak shows what the writer holds at once.
void* operator new(size_t size)
{
    // A zero-byte request takes one byte, so each new returns a distinct non-null pointer.
    void* ptr = std::malloc(size ? size : 1);
    if(!ptr) throw std::bad_alloc{};
    note_allocated(ptr);
    return ptr;
}

void operator delete(void* ptr) noexcept
{
    if(!ptr) return;
    note_freed(ptr);
    std::free(ptr);
}

// Sized deletes go through the unsized one, so they are subtracted too.
void operator delete(void* ptr, size_t) noexcept { operator delete(ptr); }

int main(int argc, char** argv)
{
    const long rows = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    // A non-number parses as 0 and is refused. The upper bound keeps the count within int for the
    // iota range.
    if(rows <= 0 || rows > 2'000'000'000L)
    {
        std::fprintf(stderr, "usage: %s ROWS (a positive row count)\n", argv[0]);
        return 2;
    }

    const long rss_before  = peak_rss_kib();
    size_t     total_bytes = 0;
    size_t     sink_calls  = 0;
    const auto discard     = [&](std::string_view batch) {
        total_bytes += batch.size();
        ++sink_calls;
        return true;
    };
    const auto ids   = std::views::iota(0, static_cast<int>(rows));
    const auto start = std::chrono::steady_clock::now();
    const bool ok    = quarlen_tool::csv::format("id,name\n", ids, write_row, discard);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;

    // Rates divide by the measured seconds: 100 MiB in 2 s prints 50.0 MiB/s.
    std::printf("rows %ld: %s, %zu bytes in %zu batches, %.2f s, %.1f MiB/s, %.2f million rows/s, "
                "peak heap %.2f MiB, peak RSS %.2f MiB (%.2f MiB before formatting)\n",
                rows, ok ? "ok" : "refused", total_bytes, sink_calls, seconds.count(),
                total_bytes / seconds.count() / (1024.0 * 1024.0), rows / seconds.count() / 1e6,
                peak_heap_bytes.load() / (1024.0 * 1024.0), peak_rss_kib() / 1024.0,
                rss_before / 1024.0);
    return ok ? 0 : 1;
}
