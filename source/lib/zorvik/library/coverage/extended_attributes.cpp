/*
 * Copies the extended attributes of one open file onto another. Each list and value is read by
 * first asking the kernel for its size and then reading into a buffer that size. Names the target
 * has but the source lacks are removed first, then each source attribute is written onto the
 * target, stopping at the first failure.
 */
#include "zorvik/library/coverage/extended_attributes.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/xattr.h>

namespace zorvik::coverage
{
namespace
{
// The list or value read whole; it can grow between asking its size and reading it.
template <typename ReadT>
std::optional<std::string> read_whole(ReadT _read)
{
    // ERANGE on the second read means the data grew past the size just asked for, so the loop asks
    // again; any other error gives up.
    for(;;)
    {
        auto _size = _read(nullptr, 0);
        if(_size < 0) return std::nullopt;
        std::string _text(static_cast<size_t>(_size), '\0');
        auto        _got = _read(_text.data(), _text.size());
        if(_got >= 0)
        {
            _text.resize(static_cast<size_t>(_got));
            return _text;
        }
        if(errno != ERANGE) return std::nullopt;
    }
}

// A file system without extended attributes has none.
std::optional<std::vector<std::string>> attribute_names(int _fd)
{
    auto _list = read_whole([_fd](char* _buf, size_t _size) { return ::flistxattr(_fd, _buf, _size); });
    if(!_list) return (errno == ENOTSUP) ? std::optional{ std::vector<std::string>{} } : std::nullopt;
    std::vector<std::string> _names{};
    for(std::string_view _rest{ *_list }; !_rest.empty();)
    {
        // Names are NUL-separated. A missing final NUL counts the rest as one name, and empty
        // pieces are skipped: "a\0\0b" gives a and b.
        auto _end = std::min(_rest.find('\0'), _rest.size());
        if(_end > 0) _names.emplace_back(_rest.substr(0, _end));
        _rest.remove_prefix(std::min(_end + 1, _rest.size()));
    }
    return _names;
}
}  // namespace

bool copy_extended_attributes(int _from, int _to)
{
    auto _old = attribute_names(_from);
    auto _new = attribute_names(_to);
    if(!_old || !_new) return false;
    for(const auto& _name : *_new)
        if(std::find(_old->begin(), _old->end(), _name) == _old->end() &&
           ::fremovexattr(_to, _name.c_str()) != 0)
            return false;
    for(const auto& _name : *_old)
    {
        auto _value = read_whole([&](char* _buf, size_t _size) {
            return ::fgetxattr(_from, _name.c_str(), _buf, _size);
        });
        if(!_value || ::fsetxattr(_to, _name.c_str(), _value->data(), _value->size(), 0) != 0)
            return false;
    }
    return true;
}
}  // namespace zorvik::coverage
