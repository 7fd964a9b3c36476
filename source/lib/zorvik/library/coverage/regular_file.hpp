// Coverage files are read and written only as regular files: a FIFO or a device is never opened
// in a way that can block, and a save never does what the caller could not do to the file itself.
// Nothing here waits for another process: where a lock or a lease held elsewhere stands in the
// way, the caller is told so and can try again later.
#pragma once

#include "zorvik/library/coverage/open_file.hpp"

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace zorvik::coverage
{
// A regular file's text, handed out through `sgetn` only (the reader takes it in blocks).
class regular_file_input : public std::streambuf
{
public:
    // Null when `_name` cannot be opened or is not a regular file; errno is EWOULDBLOCK when
    // another process's lease or lock on it stands in the way for now.
    static std::unique_ptr<regular_file_input> open(const std::string& _name);

protected:
    std::streamsize xsgetn(char* _dest, std::streamsize _count) override;

private:
    explicit regular_file_input(int _fd);

    open_file m_file;
};

struct replace_failure
{
    enum stage_t
    {
        none,
        opening,  // the file cannot be opened for writing, or is not a regular file
        writing,  // a write, the flush to disk, the close or the rename failed
        busy      // another process's lease or lock stands in the way for now; nothing was done
    };

    stage_t stage        = none;
    int     error_number = 0;

    explicit operator bool() const { return stage != none; }
};

// Replaces the text of the file that `_name` names (following symbolic links) with what `_fill`
// writes into the stream it is given. An existing file that the caller cannot open for writing
// is refused before anything is written. Where a new file can take the old one's place exactly
// (one link, not a mount point, its folder writable and not append-only, owner, group, mode,
// extended attributes and inode flags carried over once the text is written), the text goes
// into a new file that is flushed to disk and renamed over the old one, which is left as it was
// on any failure, an exception from `_fill` included. Otherwise the old file is truncated and
// written in place, so a failure then loses its old text.
replace_failure replace_regular_file(const std::string&                        _name,
                                     const std::function<void(std::ostream&)>& _fill);
}  // namespace zorvik::coverage
