// Per-thread colour history: nested coloured writes on one stream restore the enclosing
// colour when they end, whatever other streams the thread writes to in between.
#pragma once

#include "horalith/log/color.hpp"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace hrl::log
{
using color_hist_t = std::vector<std::pair<std::ostream*, const char*>>;

color_hist_t& get_color_hist();
const char*   push_color_hist(std::ostream* _os, const char* _color);
std::string   pop_color_hist(std::ostream* _os);

std::ostream& warning(std::ostream& _os);
std::ostream& pop(std::ostream& _os);
std::ostream& flush(std::ostream& os);

// A colour scope: writes its colour on construction, the enclosing one on destruction.
template <typename OsT>
struct stream_base
{
    stream_base(OsT& _os, const char* _color)
    : m_os{ _os }
    {
        m_os << push_color_hist(&m_os, _color);
    }

    ~stream_base() { m_os << pop_color_hist(&m_os); }

    // The scope pops exactly once, so it is never duplicated.
    stream_base(const stream_base&)            = delete;
    stream_base& operator=(const stream_base&) = delete;

    template <typename Tp>
    stream_base& operator<<(const Tp& _value)
    {
        m_os << _value;
        return *this;
    }

    // Manipulators such as std::endl are templates, which the overload above cannot deduce.
    stream_base& operator<<(OsT& (*_manip)(OsT&))
    {
        m_os << _manip;
        return *this;
    }

private:
    OsT& m_os;
};

inline stream_base<std::ostream> stream(std::ostream& _os, const char* _color)
{
    return stream_base<std::ostream>{ _os, _color };
}
}  // namespace hrl::log
