// The profile events by name (as a hook written in Python receives them) and by number (as a C
// profile function receives them), with the code the callback uses for each.
#pragma once

#include "pyprofile_filters.hpp"

#include <array>
#include <cstring>

namespace pyzorvik::pyprofile
{
struct event_name
{
    const char* text;
    event_code  code;
};

// The interpreter's events by their numbers (PyTrace_CALL, ...): the name it gives a Python
// hook, and the code, which is the number itself for the handled ones.
inline constexpr std::array<event_name, 8> numbered_events = {
    { { "call", event_call },
      { "exception", event_other },
      { "line", event_other },
      { "return", event_return },
      { "c_call", event_c_call },
      { "c_exception", event_c_exception },
      { "c_return", event_c_return },
      { "opcode", event_other } }
};

inline const event_name& numbered_event(int _what)
{
    static constexpr event_name _unknown = { "", event_other };
    return _what >= 0 && static_cast<size_t>(_what) < numbered_events.size()
               ? numbered_events[static_cast<size_t>(_what)]
               : _unknown;
}

// The code of an event name compared as text; event_other for any other name.
inline event_code map_event(const char* _swhat)
{
    for(const auto& _name : numbered_events)
        if(std::strcmp(_swhat, _name.text) == 0) return _name.code;
    return event_other;
}
}  // namespace pyzorvik::pyprofile
