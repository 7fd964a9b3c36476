/*
 * Path helpers built on string splitting and std::filesystem. filename splits on the last slash
 * only, and parent_path climbs with std::filesystem. The directory and file-opening helpers build
 * on the one-level parent.
 */
#include "common/path.hpp"

#include <filesystem>

namespace zorvik::common::path
{
std::string filename(std::string_view path)
{
    const auto _pos = path.rfind('/');
    if(_pos == std::string_view::npos) return std::string{ path };
    return std::string{ path.substr(_pos + 1) };
}

std::string parent_path(std::string_view fpath, uint16_t levels)
{
    auto _result = std::filesystem::path{ fpath };
    for(uint16_t _i = 0; _i < levels; ++_i)
    {
        auto _parent = _result.parent_path();
        // The root and the empty path are their own parents, so "/a/b" with levels 5 gives "/" and
        // "a" gives "" instead of looping on.
        if(_parent == _result) break;
        _result = std::move(_parent);
    }
    return _result.string();
}

bool ensure_parent_directory(const std::string& filepath, std::error_code& error)
{
    const auto _parent = parent_path(filepath, 1);
    if(_parent.empty()) return true;
    std::filesystem::create_directories(_parent, error);
    return !error;
}

bool create_parent_dirs_and_open_ofstream(std::ofstream& out_fstream, const std::string& filepath,
                                          std::ios_base::openmode mode)
{
    auto _error = std::error_code{};
    if(!ensure_parent_directory(filepath, _error)) return false;
    out_fstream.open(filepath, mode);
    return out_fstream.is_open() && out_fstream.good();
}
}  // namespace zorvik::common::path
