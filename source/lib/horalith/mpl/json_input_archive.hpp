// A JSON input archive for cereal that reads a whole document first and then finds keys by
// name. Unlike cereal's own JSON reader it never throws while parsing (a text that does not
// parse reads as an empty document), bounds the nesting depth so that hostile input cannot
// exhaust the stack, checks the JSON type of every value before taking it, and tolerates a
// missing class-version entry.
#pragma once

// cereal's JSON header first: it sets rapidjson's write flags and makes its assertions throw.
#include <cereal/archives/json.hpp>
#include <cereal/cereal.hpp>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <istream>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace hrl::archive
{
namespace detail
{
// rapidjson's own allocator hands back null when memory runs out, and rapidjson then writes
// through it; this one throws std::bad_alloc instead.
class throwing_allocator
{
public:
    static const bool kNeedFree = true;

    void* Malloc(size_t _size) { return _size == 0 ? nullptr : checked(std::malloc(_size)); }
    void* Realloc(void* _ptr, size_t, size_t _new_size)
    {
        if(_new_size == 0)
        {
            std::free(_ptr);
            return nullptr;
        }
        return checked(std::realloc(_ptr, _new_size));
    }
    static void Free(void* _ptr) { std::free(_ptr); }

private:
    static void* checked(void* _ptr)
    {
        if(_ptr == nullptr) throw std::bad_alloc{};
        return _ptr;
    }
};

using json_document = rapidjson::GenericDocument<
    rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<throwing_allocator>, throwing_allocator>;
using json_value  = json_document::ValueType;
using json_reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, throwing_allocator>;

// rapidjson input stream over a stream buffer, read in blocks. A NUL byte in the text and the
// end of the text both peek as '\0'; `at_end` tells them apart. The block lives on the heap: the
// reader may run on a thread with a small stack.
class streambuf_reader
{
public:
    using Ch = char;

    explicit streambuf_reader(std::streambuf* _buf)
    : m_buf{ _buf }
    {}

    // The parser calls these for every character: the common case stays small enough to inline.
    Ch     Peek() { return m_pos < m_end ? m_block[m_pos] : peek_next_block(); }
    Ch     Take() { return m_pos < m_end ? m_block[m_pos++] : take_next_block(); }
    size_t Tell() const { return m_before + m_pos; }
    bool   at_end() { return m_pos >= m_end && !refill(); }

    // Write side of the stream concept; never used by a reader.
    Ch*    PutBegin() { return nullptr; }
    void   Put(Ch) {}
    void   Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    static constexpr size_t block_size = 65536;

    [[gnu::noinline]] Ch peek_next_block() { return refill() ? m_block[m_pos] : '\0'; }
    [[gnu::noinline]] Ch take_next_block() { return refill() ? m_block[m_pos++] : '\0'; }

    bool refill()
    {
        if(m_buf == nullptr || m_exhausted) return false;
        m_before += m_end;
        m_pos = m_end       = 0;
        std::streamsize _n = 0;
        try
        {
            _n = m_buf->sgetn(m_block.data(), static_cast<std::streamsize>(m_block.size()));
        } catch(const std::ios_base::failure&)
        {
            // an unreadable source (a directory, say) ends the text where it stands
            _n = 0;
        }
        if(_n <= 0)
        {
            m_exhausted = true;
            return false;
        }
        m_end = static_cast<size_t>(_n);
        return true;
    }

    std::streambuf*   m_buf       = nullptr;
    bool              m_exhausted = false;
    size_t            m_pos       = 0;  // in the block
    size_t            m_end       = 0;  // of the block's text
    size_t            m_before    = 0;  // characters in the blocks before this one
    std::vector<char> m_block     = std::vector<char>(block_size);
};

// Forwards parse events to a document and refuses arrays and objects nested more than `limit`
// levels inside the root value, which stops rapidjson's recursive descent before it can run out
// of stack.
template <typename HandlerT>
struct depth_limited_handler
{
    using Ch = typename HandlerT::Ch;

    HandlerT& target;
    unsigned  limit;
    unsigned  depth = 0;  // open arrays and objects, the root included

    bool Null() { return target.Null(); }
    bool Bool(bool _v) { return target.Bool(_v); }
    // Only "-0" reaches the signed events with zero; kept as the negative zero it is, it can
    // never pass for an unsigned count.
    bool Int(int _v) { return _v == 0 ? target.Double(-0.0) : target.Int(_v); }
    bool Uint(unsigned _v) { return target.Uint(_v); }
    bool Int64(int64_t _v) { return _v == 0 ? target.Double(-0.0) : target.Int64(_v); }
    bool Uint64(uint64_t _v) { return target.Uint64(_v); }
    bool Double(double _v) { return target.Double(_v); }
    bool RawNumber(const Ch* _s, rapidjson::SizeType _n, bool _copy)
    {
        return target.RawNumber(_s, _n, _copy);
    }
    bool String(const Ch* _s, rapidjson::SizeType _n, bool _copy)
    {
        return target.String(_s, _n, _copy);
    }
    bool Key(const Ch* _s, rapidjson::SizeType _n, bool _copy) { return target.Key(_s, _n, _copy); }
    bool StartObject() { return depth++ <= limit && target.StartObject(); }
    bool EndObject(rapidjson::SizeType _n)
    {
        --depth;
        return target.EndObject(_n);
    }
    bool StartArray() { return depth++ <= limit && target.StartArray(); }
    bool EndArray(rapidjson::SizeType _n)
    {
        --depth;
        return target.EndArray(_n);
    }
};

inline bool is_json_whitespace(char _c)
{
    return _c == ' ' || _c == '\t' || _c == '\n' || _c == '\r';
}

// The whole stream as one JSON value: NaN and infinities allowed, nothing but whitespace after
// the root. False when the text does not parse. Integers are exact either way; rapidjson 1.1.0's
// full-precision conversion of floating-point text such as "0e40" runs into undefined behaviour
// (clz of zero, then signed overflow), and the reader takes no floating-point value, so it is off.
// The parse is iterative: its stack use does not grow with the nesting, which a thread with a small
// stack could not afford even up to the depth limit.
inline bool parse_document(std::istream& _is, json_document& _doc, unsigned _max_depth)
{
    constexpr unsigned _flags = rapidjson::kParseNanAndInfFlag | rapidjson::kParseStopWhenDoneFlag |
                                rapidjson::kParseIterativeFlag;
    streambuf_reader _reader{ _is.rdbuf() };
    bool             _parsed   = false;
    auto             _generate = [&](json_document& _target) {
        depth_limited_handler<json_document> _handler{ _target, _max_depth };
        json_reader                          _parser{};
        if(_parser.Parse<_flags>(_reader, _handler).IsError()) return false;
        while(is_json_whitespace(_reader.Peek()))
            _reader.Take();
        return _parsed = _reader.at_end();
    };
    try
    {
        _doc.Populate(_generate);
        return _parsed;
    } catch(const cereal::RapidJSONException&)
    {
        // rapidjson's internal checks fire only on text it cannot take
        return false;
    }
}

// The process-wide verbosity of the class-version warning: an atoi-like reading of
// CEREAL_VERBOSE, taken afresh every time; unset means verbose.
inline bool class_version_warning_enabled()
{
    const char* _env = std::getenv("CEREAL_VERBOSE");
    if(_env == nullptr) return true;
    auto _value = std::strtol(_env, nullptr, 10);
    return _value > 0;
}
}  // namespace detail

class json_input
: public cereal::InputArchive<json_input>
, public cereal::traits::TextArchive
{
public:
    using json_document = detail::json_document;
    using json_value    = detail::json_value;

    // Levels of arrays and objects inside the root value: deep enough for any document this
    // archive is meant to read, shallow enough for any thread's stack.
    static constexpr unsigned max_depth = 512;

    explicit json_input(std::istream& _is)
    : cereal::InputArchive<json_input>{ this }
    {
        if(!detail::parse_document(_is, m_document, max_depth)) m_document.SetObject();
        m_nodes.push_back(node{ &m_document, 0 });
    }

    json_input(const json_input&)            = delete;
    json_input& operator=(const json_input&) = delete;

    void set_next_name(const char* _name) { m_next_name = _name; }
    void set_next_class(const char* _type_name) { m_next_class = _type_name; }

    void start_object() { start_node(&json_value::IsObject, "an object"); }
    void start_array() { start_node(&json_value::IsArray, "an array"); }

    void finish_node()
    {
        m_nodes.pop_back();
        ++m_nodes.back().position;
    }

    void load_size(cereal::size_type& _size)
    {
        const auto& _node = *m_nodes.back().value;
        if(!_node.IsArray()) throw cereal::Exception("JSON Parsing failed - expected an array");
        _size = _node.Size();
    }

    void load_value(std::string& _value)
    {
        const auto& _v = checked_value(&json_value::IsString, "a string");
        _value.assign(_v.GetString(), _v.GetStringLength());
        ++m_nodes.back().position;
    }

    template <typename Tp>
    void load_value(Tp& _value)
    {
        static_assert(std::is_unsigned_v<Tp> && sizeof(Tp) == sizeof(uint64_t),
                      "coverage files hold only unsigned 64-bit integers");
        _value = checked_value(&json_value::IsUint64, "an unsigned integer").GetUint64();
        ++m_nodes.back().position;
    }

    // The version entry is looked for, never demanded: a missing one reads as version 0.
    void load_class_version(std::uint32_t& _version, const char* _name)
    {
        _version   = 0;
        auto& _top = m_nodes.back();
        if(_top.value->IsObject())
        {
            if(auto _idx = find_member(*_top.value, _top.position, _name))
            {
                _top.position = *_idx + 1;
                return;
            }
        }
        if(detail::class_version_warning_enabled())
            fprintf(stderr,
                    "[cereal] Warning! %s :: assuming version %u for %s (suppress with "
                    "CEREAL_VERBOSE=0)\n",
                    missing_entry(_name).c_str(), _version, m_next_class ? m_next_class : "");
    }

private:
    struct node
    {
        const json_value*       value    = nullptr;
        size_t                  position = 0;
    };

    // cereal's own wording for an entry that is not there
    static std::string missing_entry(const char* _name)
    {
        return "JSON Parsing failed - provided NVP (" + std::string{ _name } + ") not found";
    }

    static bool key_equals(const json_value& _key, const char* _name, size_t _len)
    {
        return _key.GetStringLength() == _len && std::memcmp(_key.GetString(), _name, _len) == 0;
    }

    // The member at `_pos` when it has the key, else the first member with it.
    static std::optional<size_t> find_member(const json_value& _obj, size_t _pos,
                                             const char* _name)
    {
        const auto _len   = std::strlen(_name);
        const auto _count = static_cast<size_t>(_obj.MemberCount());
        const auto _begin = _obj.MemberBegin();
        if(_pos < _count && key_equals(_begin[_pos].name, _name, _len)) return _pos;
        for(size_t _i = 0; _i < _count; ++_i)
            if(key_equals(_begin[_i].name, _name, _len)) return _i;
        return std::nullopt;
    }

    const json_value& next_value()
    {
        auto* _name = m_next_name;
        m_next_name = nullptr;
        auto& _top  = m_nodes.back();
        if(_top.value->IsObject())
        {
            if(_name != nullptr)
            {
                auto _idx = find_member(*_top.value, _top.position, _name);
                if(!_idx) throw cereal::Exception(missing_entry(_name));
                _top.position = *_idx;
            }
            if(_top.position < _top.value->MemberCount())
                return _top.value->MemberBegin()[_top.position].value;
        }
        else if(_top.value->IsArray() && _name == nullptr)
        {
            if(_top.position < _top.value->Size()) return (*_top.value)[_top.position];
        }
        throw cereal::Exception("JSON Parsing failed - no value " +
                                std::string{ _name ? _name : "in sequence" });
    }

    const json_value& checked_value(bool (json_value::*_is_type)() const,
                                          const char* _expected)
    {
        const auto& _v = next_value();
        if(!(_v.*_is_type)())
            throw cereal::Exception(std::string{ "JSON Parsing failed - expected " } + _expected);
        return _v;
    }

    void start_node(bool (json_value::*_is_type)() const, const char* _expected)
    {
        const auto& _v = checked_value(_is_type, _expected);
        m_nodes.push_back(node{ &_v, 0 });
    }

    json_document m_document   = {};
    std::vector<node>   m_nodes      = {};
    const char*         m_next_name  = nullptr;
    const char*         m_next_class = nullptr;
};

// cereal's protocol: how each kind of value opens, closes and loads.
template <typename Tp>
void prologue(json_input& ar, const Tp&)
{
    ar.set_next_class(typeid(Tp).name());
    ar.start_object();
}

// Closes the object or array that the prologue opened.
template <typename Tp>
void epilogue(json_input& ar, const Tp&)
{
    ar.finish_node();
}

template <typename Tp, typename... Args>
void prologue(json_input& ar, const std::set<Tp, Args...>&)
{
    ar.start_array();
}

template <typename Tp, typename... Args>
void prologue(json_input& ar, const std::vector<Tp, Args...>&)
{
    ar.start_array();
}

template <typename Tp>
void prologue(json_input&, const cereal::NameValuePair<Tp>&)
{}
template <typename Tp>
void epilogue(json_input&, const cereal::NameValuePair<Tp>&)
{}
template <typename Tp>
void prologue(json_input&, const cereal::SizeTag<Tp>&)
{}
template <typename Tp>
void epilogue(json_input&, const cereal::SizeTag<Tp>&)
{}
template <typename Tp>
requires std::is_arithmetic_v<Tp>
void prologue(json_input&, const Tp&)
{}
template <typename Tp>
requires std::is_arithmetic_v<Tp>
void epilogue(json_input&, const Tp&)
{}
inline void prologue(json_input&, const std::string&) {}
inline void epilogue(json_input&, const std::string&) {}

template <typename Tp>
void CEREAL_LOAD_FUNCTION_NAME(json_input& ar, cereal::NameValuePair<Tp>& _nvp)
{
    // cereal names only its class-version entry with a 32-bit value; the records use 64 bits
    if constexpr(std::is_same_v<std::decay_t<Tp>, std::uint32_t>)
    {
        ar.load_class_version(_nvp.value, _nvp.name);
    }
    else
    {
        ar.set_next_name(_nvp.name);
        ar(_nvp.value);
    }
}

template <typename Tp>
requires std::is_arithmetic_v<Tp>
void CEREAL_LOAD_FUNCTION_NAME(json_input& ar, Tp& _value)
{
    ar.load_value(_value);
}

inline void CEREAL_LOAD_FUNCTION_NAME(json_input& ar, std::string& _value) { ar.load_value(_value); }

template <typename Tp>
void CEREAL_LOAD_FUNCTION_NAME(json_input& ar, cereal::SizeTag<Tp>& _tag)
{
    ar.load_size(_tag.size);
}
}  // namespace hrl::archive

// Ties the reader to the writer whose files it reads, as cereal's traits require.
namespace cereal::traits::detail
{
template <>
struct get_output_from_input<hrl::archive::json_input>
{
    using type = cereal::JSONOutputArchive;
};
}  // namespace cereal::traits::detail
