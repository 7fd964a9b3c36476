// Writing a file's whole text through a descriptor, every failure kept.
#pragma once

#include <functional>
#include <ostream>

namespace zorvik::coverage
{
// Writes what `_fill` puts into the stream it is given to `_fd` from its current offset, then
// flushes it to disk. False with the reason in errno when a write or the flush fails.
bool write_and_flush(int _fd, const std::function<void(std::ostream&)>& _fill);
}  // namespace zorvik::coverage
