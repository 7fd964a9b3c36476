/*
 * Keeps a per-thread list of stream and colour entries. A push appends one unless colours are off.
 * A pop removes the stream's newest entry and answers the colour of the next older entry for that
 * stream, or the end code.
 */
#include "horalith/log/logger.hpp"

#include <algorithm>

namespace hrl::log
{
color_hist_t& get_color_hist()
{
    static thread_local color_hist_t _hist{};
    return _hist;
}

const char* push_color_hist(std::ostream* _os, const char* _color)
{
    if(monochrome()) return _color;
    get_color_hist().emplace_back(_os, _color);
    return _color;
}

std::string pop_color_hist(std::ostream* _os)
{
    if(monochrome()) return std::string{};

    auto&      _hist     = get_color_hist();
    const auto _of_os    = [_os](const auto& _entry) { return _entry.first == _os; };
    auto       _newest   = std::find_if(_hist.rbegin(), _hist.rend(), _of_os);
    // Converts the reverse iterator to a forward one at the same element. For example, after
    // warning then info on cerr, a pop leaves warning and returns it.
    if(_newest != _hist.rend()) _hist.erase(std::next(_newest).base());

    auto _enclosing = std::find_if(_hist.rbegin(), _hist.rend(), _of_os);
    return (_enclosing != _hist.rend()) ? _enclosing->second : color::end();
}

std::ostream& warning(std::ostream& _os) { return _os << push_color_hist(&_os, color::warning()); }

std::ostream& pop(std::ostream& _os) { return _os << pop_color_hist(&_os); }

std::ostream& flush(std::ostream& os) { return os << pop_color_hist(&os) << std::flush; }
}  // namespace hrl::log
