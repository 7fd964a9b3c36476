#include "pyprofile_patterns.hpp"

#include <re2/re2.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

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

using compiled_t = std::shared_ptr<const RE2>;

// Compiled patterns never change and RE2 matches from many threads at once, so every thread
// shares one per pattern text: a new thread compiles nothing that another has compiled.
class compiled_patterns
{
public:
    compiled_t get(const std::string& _pattern)
    {
        std::lock_guard<std::mutex> _lock{ m_mutex };
        auto _itr = m_patterns.find(_pattern);
        if(_itr != m_patterns.end()) return _itr->second;
        // Patterns are only ever added to a configuration; this bounds what copies that threads
        // took and dropped can leave here. A scan in progress keeps its own reference.
        if(m_patterns.size() >= max_patterns) m_patterns.clear();
        auto _compiled = std::make_shared<const RE2>(re2_spelling(_pattern), egrep_options());
        m_patterns.emplace(_pattern, _compiled);
        return _compiled;
    }

private:
    static constexpr size_t max_patterns = 4096;

    std::mutex                                  m_mutex;
    std::unordered_map<std::string, compiled_t> m_patterns;
};

compiled_t compiled(const std::string& _pattern)
{
    // Never freed: a thread may still scan while the process exits.
    static auto* _patterns = new compiled_patterns{};
    return _patterns->get(_pattern);
}
}  // namespace

bool find_matching(const strset_t& _expr, std::string_view _name)
{
    for(const auto& _pattern : _expr)
    {
        const auto _regex = compiled(_pattern);
        if(!_regex->ok()) throw std::runtime_error(_regex->error());
        if(RE2::PartialMatch(re2::StringPiece{ _name.data(), _name.size() }, *_regex)) return true;
    }
    return false;
}
}  // namespace pyzorvik::pyprofile
