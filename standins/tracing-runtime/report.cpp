// The per-region report: the call tree of every thread, as the region calls built it.
#include "report.hpp"

#include "call_tree.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::standin
{
namespace
{
constexpr size_t kMaxDepth = 24;
// Siblings under this share of their thread's time (in percent) are summed up in one row: a real
// program calls hundreds of small functions inside the libraries it uses, which would bury the
// rows that matter. A 40-line program compiling eight regular expressions took 100 rows at 1%,
// 60 at 2%, 45 at 3%.
constexpr int kSmallPercent = 3;

// A label's function name and file, when the labels carry files ("[name][file]", the name maybe
// with its arguments, the file maybe with its line); else the whole label is the name. The first
// "][" ends the name: function names hold none.
struct label_parts
{
    std::string_view name;
    std::string_view file;
};

label_parts split_label(std::string_view _label)
{
    if(_label.size() < 5 || _label.front() != '[' || _label.back() != ']') return { _label, {} };
    auto _end = _label.find("][");
    if(_end == std::string_view::npos || _end == 1 || _end + 3 >= _label.size()) return { _label, {} };
    return { _label.substr(1, _end - 1), _label.substr(_end + 2, _label.size() - _end - 3) };
}

// The last `_parts` parts of a path (one more for a package's `__init__` or `__main__` file,
// whose own name says little), or the whole path when it has no more.
std::string_view path_tail(std::string_view _file, size_t _parts)
{
    auto _base = _file.substr(_file.rfind('/') + 1);
    if(_base.starts_with("__init__.") || _base.starts_with("__main__.")) ++_parts;
    size_t _begin = _file.size();
    for(size_t i = 0; i < _parts; ++i)
    {
        auto _slash = _begin == 0 ? std::string_view::npos : _file.rfind('/', _begin - 1);
        if(_slash == std::string_view::npos) return _file;
        _begin = _slash;
    }
    return _file.substr(_begin + 1);
}

// The text shown for each label: the function name alone, unless functions of that name come
// from more than one file; then the name and as much of each file's path as tells them apart.
class label_texts
{
public:
    explicit label_texts(const std::vector<std::string>& _labels)
    {
        std::map<std::string_view, std::set<std::string_view>> _files;  // per name
        for(const auto& _label : _labels)
        {
            auto _parts = split_label(_label);
            if(!_parts.file.empty()) _files[_parts.name].insert(_parts.file);
        }
        for(const auto& _label : _labels)
        {
            auto _parts = split_label(_label);
            if(_parts.file.empty()) continue;
            const auto& _same_name = _files[_parts.name];
            auto        _text      = std::string{ _parts.name };
            if(_same_name.size() > 1)
                _text.append(" (").append(path_tail(_parts.file, tail_parts(_same_name))).append(")");
            m_texts.emplace(_label, std::move(_text));
        }
    }

    std::string_view operator()(std::string_view _label) const
    {
        auto _itr = m_texts.find(_label);
        return _itr == m_texts.end() ? _label : std::string_view{ _itr->second };
    }

private:
    // The fewest parts of the paths that tell `_files` apart.
    static size_t tail_parts(const std::set<std::string_view>& _files)
    {
        for(size_t _parts = 1;; ++_parts)
        {
            std::set<std::string_view> _tails;
            bool                       _whole = true;
            for(auto _file : _files)
            {
                auto _tail = path_tail(_file, _parts);
                _whole     = _whole && _tail.size() == _file.size();
                _tails.insert(_tail);
            }
            if(_tails.size() == _files.size() || _whole) return _parts;
        }
    }

    std::map<std::string, std::string, std::less<>> m_texts;  // labels that carry a file
};

struct report_context
{
    FILE*              out;
    double             ns_per_tick;
    const label_texts& texts;
    uint64_t           thread_ticks = 0;  // the thread's time in top-level regions

    double to_ms(uint64_t _ticks) const { return static_cast<double>(_ticks) * ns_per_tick / 1e6; }
    bool   is_small(uint64_t _ticks) const
    {
        return 100.0 * static_cast<double>(_ticks) < kSmallPercent * static_cast<double>(thread_ticks);
    }
};

std::vector<size_t> sorted_children(const call_tree& _tree, const tree_node& _node)
{
    std::vector<size_t> _out;
    for(const auto& [_label, _index] : _node.children) _out.push_back(_index);
    std::stable_sort(_out.begin(), _out.end(), [&](size_t a, size_t b) {
        return _tree.nodes()[a].incl_ticks > _tree.nodes()[b].incl_ticks;
    });
    return _out;
}

void print_row(const report_context& _ctx, uint64_t _calls, uint64_t _incl_ticks, const std::string& _indent,
               std::string_view _text)
{
    auto   _total = _ctx.thread_ticks;
    double _pct   = _total ? 100.0 * static_cast<double>(_incl_ticks) / static_cast<double>(_total) : 0.0;
    std::fprintf(_ctx.out, "  %9llu %12.3f %6.1f%%  %s%.*s\n", static_cast<unsigned long long>(_calls),
                 _ctx.to_ms(_incl_ticks), _pct, _indent.c_str(), static_cast<int>(_text.size()), _text.data());
}

void print_children(const report_context& _ctx, const call_tree& _tree, const tree_node& _node,
                    const std::string& _indent, size_t _depth)
{
    auto _children = sorted_children(_tree, _node);
    if(_depth >= kMaxDepth && !_children.empty())
    {
        std::fprintf(_ctx.out, "  %9s %12s %7s  %s... deeper calls not shown\n", "", "", "", _indent.c_str());
        return;
    }
    // One small row stays a row of its own: its sum would take a line as well.
    auto _small = std::count_if(_children.begin(), _children.end(),
                                [&](size_t i) { return _ctx.is_small(_tree.nodes()[i].incl_ticks); });
    bool     _fold  = _small > 1;
    uint64_t _calls = 0, _incl = 0;
    for(auto i : _children)
    {
        const auto& _child = _tree.nodes()[i];
        if(_fold && _ctx.is_small(_child.incl_ticks))
        {
            _calls += _child.calls;
            _incl += _child.incl_ticks;
            continue;
        }
        print_row(_ctx, _child.calls, _child.incl_ticks, _indent, _ctx.texts(_child.label));
        print_children(_ctx, _tree, _child, _indent + "  ", _depth + 1);
    }
    if(_fold)
        print_row(_ctx, _calls, _incl, _indent,
                  "(" + std::to_string(_small) + " more, each under " + std::to_string(kSmallPercent) +
                      "% of the thread's time)");
}

void print_thread(report_context& _ctx, const call_tree& _tree)
{
    uint64_t _total = 0;
    for(const auto& [_label, _index] : _tree.nodes()[0].children) _total += _tree.nodes()[_index].incl_ticks;
    _ctx.thread_ticks = _total;
    std::fprintf(_ctx.out, "\nthread %u: %zu distinct call paths, %.3f ms in top-level regions\n", _tree.thread(),
                 _tree.nodes().size() - 1, _ctx.to_ms(_total));
    std::fprintf(_ctx.out, "  %9s %12s %7s  %s\n", "calls", "incl. ms", "share", "region");
    print_children(_ctx, _tree, _tree.nodes()[0], "", 0);
    if(_tree.left_open() > 0)
        std::fprintf(_ctx.out, "  (%llu regions still open at finalize, closed there)\n",
                     static_cast<unsigned long long>(_tree.left_open()));
    if(_tree.unmatched_pops() > 0)
        std::fprintf(_ctx.out, "  (%llu pops without an open region, ignored)\n",
                     static_cast<unsigned long long>(_tree.unmatched_pops()));
}

bool has_calls(const call_tree& _tree) { return _tree.nodes().size() > 1 || _tree.unmatched_pops() > 0; }
}  // namespace

void print_trees(FILE* _out, const std::vector<call_tree*>& _trees, double _ns_per_tick)
{
    std::fprintf(_out,
                 "\n[zorvik stand-in runtime] regions per thread: calls, inclusive time, share of the "
                 "thread's time (direct recursion folded into its caller; regions under %d%% summed up "
                 "per caller)\n",
                 kSmallPercent);
    // Every thread's labels first, so that a name reads the same in every thread's part.
    std::vector<std::string> _labels;
    for(auto* _tree : _trees)
    {
        std::lock_guard<tree_lock> _guard{ _tree->lock() };
        for(size_t i = 1; i < _tree->nodes().size(); ++i) _labels.emplace_back(_tree->nodes()[i].label);
    }
    label_texts    _texts{ _labels };
    report_context _ctx{ _out, _ns_per_tick, _texts };
    bool           _called = false;
    for(auto* _tree : _trees)
    {
        std::lock_guard<tree_lock> _guard{ _tree->lock() };
        if(!has_calls(*_tree)) continue;
        _called = true;
        print_thread(_ctx, *_tree);
    }
    if(!_called) std::fprintf(_out, "\n(no regions were recorded)\n");
}

void print_report(FILE* _out)
{
    double _ns_per_tick = nanoseconds_per_tick();
    uint64_t _end         = now_ticks();
    auto     _trees       = all_trees();
    for(auto* _tree : _trees)
    {
        std::lock_guard<tree_lock> _guard{ _tree->lock() };
        _tree->close_all(_end);
    }
    print_trees(_out, _trees, _ns_per_tick);
    std::fflush(_out);
}
}  // namespace zorvik::standin
