// File-path helpers for POSIX paths ("/" is the only separator). No state.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvik::common::path
{
// The text after the last "/", or the whole path when it has none.
std::string filename(std::string_view path);

// The path `levels` elements up, stopping early at a path that is its own parent.
std::string parent_path(std::string_view fpath, uint16_t levels);

// Creates the missing directories above `filepath`. False only when that failed, with the
// reason in `error`; a file in the current directory needs nothing and leaves `error` alone.
bool ensure_parent_directory(const std::string& filepath, std::error_code& error);

// Ensures the parent directory, then opens `out_fstream` on `filepath`; true when it is open
// and good.
bool create_parent_dirs_and_open_ofstream(std::ofstream& out_fstream, const std::string& filepath,
                                          std::ios_base::openmode mode);
}  // namespace zorvik::common::path
