// Coverage files are read and written only as regular files: a FIFO or a device is never opened
// in a way that can block, and a file is replaced whole or not at all.
#pragma once

#include <initializer_list>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace zorvik::coverage
{
// A regular file's text, handed out through `sgetn` only (the reader takes it in blocks).
class regular_file_input : public std::streambuf
{
public:
    // Null when `_name` cannot be opened or is not a regular file.
    static std::unique_ptr<regular_file_input> open(const std::string& _name);

    ~regular_file_input() override;
    regular_file_input(const regular_file_input&)            = delete;
    regular_file_input& operator=(const regular_file_input&) = delete;

protected:
    std::streamsize xsgetn(char* _dest, std::streamsize _count) override;

private:
    explicit regular_file_input(int _fd);

    int m_fd = -1;
};

struct replace_failure
{
    enum stage_t
    {
        none,
        opening,  // the file cannot be opened, or is not a regular file
        writing   // a write, the flush to disk, the close or the rename failed
    };

    stage_t stage        = none;
    int     error_number = 0;

    explicit operator bool() const { return stage != none; }
};

// Writes `_parts` into a new file beside the one `_name` names (following symbolic links),
// flushes it to disk and renames it over that file, which keeps its permissions. On failure the
// old file is left as it was and the new one is removed.
replace_failure replace_regular_file(const std::string&                  _name,
                                     std::initializer_list<std::string_view> _parts);
}  // namespace zorvik::coverage
