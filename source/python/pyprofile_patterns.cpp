#include "pyprofile_patterns.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace pyzorvik::pyprofile
{
namespace
{
bool is_bracket_item_start(std::string_view _text, size_t _pos)
{
    return _text[_pos] == '[' && _pos + 1 < _text.size() &&
           (_text[_pos + 1] == ':' || _text[_pos + 1] == '.' || _text[_pos + 1] == '=');
}

// One character as an ordinary member of a bracket expression; as an equivalence class, a
// letter stands for both its cases.
void append_member(std::string& _out, char _c, bool _equivalence)
{
    const auto _byte = static_cast<unsigned char>(_c);
    if(_byte < 0x80 && !std::isalnum(_byte)) _out += '\\';
    _out += _c;
    if(_equivalence && std::isalpha(_byte))
        _out += static_cast<char>(std::islower(_byte) ? std::toupper(_byte) : std::tolower(_byte));
}

// Copies the class name, collating element or equivalence class at `_text[_pos]` ("[:", "[."
// or "[=") and returns the position of its closing ']'. A one-character collating element
// ([.a.]) or equivalence class ([=a=]) is that character; RE2 knows neither form.
size_t copy_bracket_item(std::string_view _text, size_t _pos, std::string& _out)
{
    const char _kind = _text[_pos + 1];
    const auto _end  = _text.find(std::string{ _kind, ']' }, _pos + 2);
    if(_end == std::string_view::npos)
        throw std::runtime_error("missing " + std::string{ _kind, ']' } +
                                 " in bracket expression: " + std::string{ _text.substr(_pos) });
    const auto _item = _text.substr(_pos, _end + 2 - _pos);
    if(_kind == ':')
        _out.append(_item);
    else if(_item.size() == 5)
        append_member(_out, _item[2], _kind == '=');
    else
        throw std::runtime_error("unsupported collating element or equivalence class: " +
                                 std::string{ _item });
    return _end + 1;
}

// Copies one bracket expression starting at `_text[_pos]` == '[' and returns the position of
// its closing ']', or the end when it is not closed (the engine then reports it). RE2 reads a
// backslash inside brackets as an escape, POSIX as an ordinary character.
size_t copy_bracket(std::string_view _text, size_t _pos, std::string& _out)
{
    _out += _text[_pos++];
    if(_pos < _text.size() && _text[_pos] == '^') _out += _text[_pos++];
    if(_pos < _text.size() && _text[_pos] == ']') _out += _text[_pos++];
    for(; _pos < _text.size() && _text[_pos] != ']'; ++_pos)
    {
        if(_text[_pos] == '\\')
            _out += "\\\\";
        else if(is_bracket_item_start(_text, _pos))
            _pos = copy_bracket_item(_text, _pos, _out);
        else
            _out += _text[_pos];
    }
    if(_pos < _text.size()) _out += ']';
    return _pos;
}

// The egrep pattern in RE2's spelling: a newline outside brackets separates alternatives.
std::string re2_spelling(std::string_view _egrep)
{
    std::string _out;
    _out.reserve(_egrep.size());
    for(size_t _pos = 0; _pos < _egrep.size(); ++_pos)
    {
        char _c = _egrep[_pos];
        if(_c == '\\' && _pos + 1 < _egrep.size())
        {
            _out += _c;
            _out += _egrep[++_pos];
        }
        else if(_c == '\n') _out += '|';
        else if(_c == '[') _pos = copy_bracket(_egrep, _pos, _out);
        else _out += _c;
    }
    return _out;
}

// Bounds what one pattern may take, its program and its matching caches together: enough for
// patterns of some hundred kilobytes, while adversarial ones cannot grow large.
constexpr int64_t pattern_memory_limit = 2 << 20;

RE2::Options egrep_options()
{
    RE2::Options _opts;
    _opts.set_posix_syntax(true);
    // Names are matched byte by byte, '.' takes any byte and '^' and '$' anchor at the ends of
    // the whole name, as in the POSIX engine this replaced.
    _opts.set_encoding(RE2::Options::EncodingLatin1);
    _opts.set_one_line(true);
    _opts.set_dot_nl(true);
    _opts.set_never_capture(true);
    _opts.set_log_errors(false);
    _opts.set_max_mem(pattern_memory_limit);
    return _opts;
}

// What a list compiles to: its patterns as one set, or the error of its first invalid pattern,
// raised by every scan of the list whatever the name.
struct compiled_parts
{
    std::unique_ptr<RE2::Set>         set;      // the patterns as one set, when it compiles
    std::vector<std::unique_ptr<RE2>> singles;  // the same one by one, should the set fail
    std::optional<std::string>        error;    // of the first invalid pattern
};

std::unique_ptr<RE2> compile_one(const std::string& _pattern, std::optional<std::string>& _error)
{
    try
    {
        auto _re = std::make_unique<RE2>(re2_spelling(_pattern), egrep_options());
        if(_re->ok()) return _re;
        _error = _re->error();
    } catch(const std::runtime_error& _err)
    {
        _error = _err.what();
    }
    return nullptr;
}

// The patterns checked one by one, so that each keeps its own limits and message, then joined
// into one set; nothing more once one is invalid.
compiled_parts compile_parts(const std::vector<std::string>& _patterns)
{
    compiled_parts _parts;
    for(const auto& _pattern : _patterns)
    {
        auto _re = compile_one(_pattern, _parts.error);
        if(!_re) return _parts;
        _parts.singles.push_back(std::move(_re));
    }
    if(_parts.singles.size() < 2) return _parts;
    auto _opts = egrep_options();
    _opts.set_max_mem(pattern_memory_limit * static_cast<int64_t>(_parts.singles.size()));
    auto _set = std::make_unique<RE2::Set>(_opts, RE2::UNANCHORED);
    for(const auto& _re : _parts.singles)
        if(_set->Add(_re->pattern(), nullptr) < 0) return _parts;
    if(!_set->Compile()) return _parts;
    _parts.set = std::move(_set);
    return _parts;
}
}  // namespace

class pattern_list::impl
{
public:
    explicit impl(const std::vector<std::string>& _patterns) : m_parts{ compile_parts(_patterns) } {}

    bool search(std::string_view _name) const
    {
        if(m_parts.error) throw std::runtime_error(*m_parts.error);
        const re2::StringPiece _text{ _name.data(), _name.size() };
        const auto             _answer = set_answer(_text);
        if(_answer == answer::yes) return true;
        if(_answer == answer::unknown)
            for(const auto& _re : m_parts.singles)
                if(RE2::PartialMatch(_text, *_re)) return true;
        return false;
    }

private:
    enum class answer : uint8_t
    {
        yes,
        no,
        unknown,  // no set, or it ran out of memory: the patterns are tried one by one
    };

    answer set_answer(const re2::StringPiece& _text) const
    {
        if(!m_parts.set) return answer::unknown;
        RE2::Set::ErrorInfo _info{};
        if(m_parts.set->Match(_text, nullptr, &_info)) return answer::yes;
        return _info.kind == RE2::Set::kNoError ? answer::no : answer::unknown;
    }

    compiled_parts m_parts;
};

pattern_list::pattern_list(const std::vector<std::string>& _patterns)
: m_impl{ std::make_unique<impl>(_patterns) }
{}

pattern_list::~pattern_list() = default;

bool pattern_list::search(std::string_view _name) const { return m_impl->search(_name); }

namespace
{
// Compiled lists never change and RE2 matches from many threads at once, so every thread shares
// one per set of pattern texts: a new thread compiles nothing that another has compiled.
class compiled_lists
{
public:
    compiled_patterns_t get(const strset_t& _expr)
    {
        // Sorted, so that equal sets share one key and one compiled list whatever their order.
        std::vector<std::string> _patterns{ _expr.begin(), _expr.end() };
        std::sort(_patterns.begin(), _patterns.end());
        auto                        _key = list_key(_patterns);
        std::lock_guard<std::mutex> _lock{ m_mutex };
        auto                        _itr = m_lists.find(_key);
        if(_itr != m_lists.end()) return _itr->second.list;
        // Patterns are only ever added to a configuration, and every thread may add its own:
        // this bounds what lists that threads took and dropped can leave here.
        if(m_held + _patterns.size() > pattern_table_bound) drop_unused();
        auto _compiled = std::make_shared<const pattern_list>(_patterns);
        m_held += _patterns.size();
        m_lists.emplace(std::move(_key), held_list{ _compiled, _patterns.size() });
        return _compiled;
    }

private:
    struct held_list
    {
        compiled_patterns_t list;
        size_t              patterns = 0;
    };

    // Each text with its length in front: no two lists share a key.
    static std::string list_key(const std::vector<std::string>& _patterns)
    {
        std::string _key;
        for(const auto& _pattern : _patterns)
            _key.append(std::to_string(_pattern.size())).append(":").append(_pattern);
        return _key;
    }

    // Drops the lists that no settings hold any more; those in use stay, as their holders keep
    // them compiled whatever this table does.
    void drop_unused()
    {
        for(auto _itr = m_lists.begin(); _itr != m_lists.end();)
        {
            if(_itr->second.list.use_count() > 1)
            {
                ++_itr;
                continue;
            }
            m_held -= _itr->second.patterns;
            _itr = m_lists.erase(_itr);
        }
    }

    std::mutex                                 m_mutex;
    std::unordered_map<std::string, held_list> m_lists;
    size_t                                     m_held = 0;  // patterns of the lists held
};
}  // namespace

compiled_patterns_t compile_patterns(const strset_t& _expr)
{
    // Never freed: a thread may still scan while the process exits.
    static auto* _lists = new compiled_lists{};
    return _lists->get(_expr);
}

bool find_matching(const strset_t& _expr, std::string_view _name)
{
    return compile_patterns(_expr)->search(_name);
}
}  // namespace pyzorvik::pyprofile
