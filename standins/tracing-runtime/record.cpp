/*
 * Keeps every runtime call as a fixed-size entry whose texts live in one shared string, addressed
 * by offset and length. It turns the whole record into a JSON array on request. Callers hold the
 * record's mutex while adding entries and storing texts; size, clear and to_json take it
 * themselves. Also provides the process-wide record, a per-thread index and a monotonic nanosecond
 * clock.
 */
#include "record.hpp"

#include <ctime>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace zorvik::standin
{
namespace
{
// Maps each kind to the name of the exported entry point that recorded it; a value outside the
// enumeration gives "unknown".
const char* kind_name(call_kind _kind)
{
    switch(_kind)
    {
        case call_kind::init: return "zorvik_init";
        case call_kind::init_tooling: return "zorvik_init_tooling";
        case call_kind::finalize: return "zorvik_finalize";
        case call_kind::set_mpi: return "zorvik_set_mpi";
        case call_kind::set_instrumented: return "zorvik_set_instrumented";
        case call_kind::register_pause_callbacks: return "zorvik_external_register_pause_callbacks";
        case call_kind::push_region: return "zorvik_push_category_region_python";
        case call_kind::pop_region: return "zorvik_pop_category_region_python";
    }
    return "unknown";
}

void append_json_string(std::string& _out, std::string_view _text)
{
    _out += '"';
    for(char c : _text)
    {
        // Unsigned, so bytes at or above 0x80 do not test as negative and pass through unchanged.
        auto uc = static_cast<unsigned char>(c);
        if(c == '"' || c == '\\')
        {
            _out += '\\';
            _out += c;
        }
        else if(uc < 0x20)
        {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", uc);
            _out += buf;
        }
        else
            _out += c;
    }
    _out += '"';
}
// Texts each ended by a NUL, as JSON strings separated by commas.
void append_names(std::string& _out, std::string_view _names)
{
    while(!_names.empty())
    {
        // Without a final NUL, the last text runs to the end of the view.
        auto _end = std::min(_names.find('\0'), _names.size());
        append_json_string(_out, _names.substr(0, _end));
        // The min keeps the cut within the view when no NUL followed. For example, "line\0lasti\0"
        // yields "line", then "lasti", then stops.
        _names.remove_prefix(std::min(_end + 1, _names.size()));
        if(!_names.empty()) _out += ',';
    }
}
}  // namespace

record::record()
{
    // Reserved up front so that early calls do not pay for regrowth.
    m_entries.reserve(1 << 16);
    m_texts.reserve(1 << 20);
}

void record::add(entry _entry) { m_entries.push_back(_entry); }

text_ref record::store(std::string_view _text)
{
    // An offset rather than a pointer, because appending may reallocate m_texts; the offset stays
    // valid until clear.
    text_ref _ref{ static_cast<uint32_t>(m_texts.size()), static_cast<uint32_t>(_text.size()) };
    m_texts.append(_text);
    return _ref;
}

size_t record::size() const
{
    std::lock_guard<std::mutex> _guard{ m_lock };
    return m_entries.size();
}

void record::clear()
{
    std::lock_guard<std::mutex> _guard{ m_lock };
    m_entries.clear();
    m_texts.clear();
}

std::string record::to_json() const
{
    std::lock_guard<std::mutex> _guard{ m_lock };
    std::string                 _out = "[";
    for(size_t i = 0; i < m_entries.size(); ++i)
    {
        const auto& e = m_entries[i];
        if(i > 0) _out += ",\n";
        _out += "{\"call\":";
        append_json_string(_out, kind_name(e.kind));
        _out += ",\"thread\":" + std::to_string(e.thread);
        switch(e.kind)
        {
            case call_kind::init:
                _out += ",\"mode\":";
                append_json_string(_out, text(e.first));
                // For init, number holds the flag argument as 0 or 1.
                _out += e.number ? ",\"flag\":true" : ",\"flag\":false";
                _out += ",\"program\":";
                append_json_string(_out, text(e.second));
                break;
            case call_kind::set_mpi:
                _out += e.number ? ",\"value\":true" : ",\"value\":false";
                break;
            case call_kind::set_instrumented:
            case call_kind::register_pause_callbacks:
                // For register_pause_callbacks, the value is a bit set: 1 if a pause callback was
                // given, 2 if a resume one was given.
                _out += ",\"value\":" + std::to_string(e.number);
                break;
            case call_kind::push_region:
            case call_kind::pop_region:
                _out += ",\"label\":";
                append_json_string(_out, text(e.first));
                // The label's address is written in decimal, which tells apart equal texts passed
                // from different places.
                _out += ",\"label_address\":" + std::to_string(e.address);
                _out += ",\"count\":" + std::to_string(e.number);
                if(e.has_notes)
                {
                    _out += ",\"annotations\":{\"file\":";
                    append_json_string(_out, text(e.second));
                    // The five integers belong to annotations 1 to 5, since the first annotation
                    // carries the file text.
                    static const char* _names[] = { "line", "lasti", "argcount", "nlocals",
                                                    "stacksize" };
                    for(size_t j = 0; j < 5; ++j)
                        _out += std::string{ ",\"" } + _names[j] +
                                "\":" + std::to_string(e.note_ints[j]);
                    _out += ",\"types\":[";
                    // One type per annotation slot, up to six; unused slots stay 0.
                    for(size_t j = 0; j < 6; ++j)
                    {
                        if(j > 0) _out += ',';
                        _out += std::to_string(e.note_types[j]);
                    }
                    _out += "],\"names\":[";
                    append_names(_out, text(e.note_names));
                    _out += "]}";
                }
                else
                    _out += ",\"annotations\":null";
                break;
            default: break;
        }
        _out += '}';
    }
    _out += ']';
    return _out;
}

record& get_record()
{
    static auto* _instance = new record{};  // never freed: calls may arrive during exit
    return *_instance;
}

uint32_t this_thread_index()
{
    static std::atomic<uint32_t> _next{ 0 };
    // A thread_local is initialized once per thread at its first call, so threads get 0, 1, 2 in
    // the order of their first call.
    thread_local uint32_t        _index = _next++;
    return _index;
}

uint64_t now_ns()
{
    timespec _now;
    clock_gettime(CLOCK_MONOTONIC, &_now);
    // Seconds are widened to 64 bits before the multiplication, so the nanosecond total does not
    // overflow 32 bits.
    return static_cast<uint64_t>(_now.tv_sec) * 1000000000u + static_cast<uint64_t>(_now.tv_nsec);
}
}  // namespace zorvik::standin
