// The per-region report: the call tree of every thread, as the region calls built it.
#include "report.hpp"

#include "call_tree.hpp"
#include "record.hpp"
#include "settings.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::standin
{
namespace
{
constexpr size_t kMaxChildren = 12;  // per node; the rest is summed up in one line
constexpr size_t kMaxDepth    = 24;

std::vector<size_t> sorted_children(const call_tree& _tree, const tree_node& _node)
{
    std::vector<size_t> _out;
    for(const auto& [_label, _index] : _node.children) _out.push_back(_index);
    std::stable_sort(_out.begin(), _out.end(), [&](size_t a, size_t b) {
        return _tree.nodes()[a].incl_ticks > _tree.nodes()[b].incl_ticks;
    });
    return _out;
}

// The length of a tick of the trees' clock, measured when a report starts.
double g_ns_per_tick = 1.0;

double to_ms(uint64_t _ticks) { return static_cast<double>(_ticks) * g_ns_per_tick / 1e6; }

void print_row(FILE* _out, uint64_t _calls, uint64_t _incl_ticks, uint64_t _total_ticks, const std::string& _indent,
               std::string_view _label)
{
    double _pct = _total_ticks ? 100.0 * static_cast<double>(_incl_ticks) / static_cast<double>(_total_ticks) : 0.0;
    std::fprintf(_out, "  %9llu %12.3f %6.1f%%  %s%.*s\n", static_cast<unsigned long long>(_calls),
                 to_ms(_incl_ticks), _pct, _indent.c_str(),
                 static_cast<int>(_label.size()), _label.data());
}

void print_children(FILE* _out, const call_tree& _tree, const tree_node& _node, uint64_t _total_ticks,
                    const std::string& _indent, size_t _depth)
{
    auto _children = sorted_children(_tree, _node);
    if(_depth >= kMaxDepth && !_children.empty())
    {
        std::fprintf(_out, "  %9s %12s %7s  %s... deeper calls not shown\n", "", "", "", _indent.c_str());
        return;
    }
    for(size_t i = 0; i < _children.size() && i < kMaxChildren; ++i)
    {
        const auto& _child = _tree.nodes()[_children[i]];
        print_row(_out, _child.calls, _child.incl_ticks, _total_ticks, _indent, _child.label);
        print_children(_out, _tree, _child, _total_ticks, _indent + "  ", _depth + 1);
    }
    if(_children.size() <= kMaxChildren) return;
    uint64_t _calls = 0, _incl = 0;
    for(size_t i = kMaxChildren; i < _children.size(); ++i)
    {
        _calls += _tree.nodes()[_children[i]].calls;
        _incl += _tree.nodes()[_children[i]].incl_ticks;
    }
    auto _rest = "(" + std::to_string(_children.size() - kMaxChildren) + " more regions)";
    print_row(_out, _calls, _incl, _total_ticks, _indent, _rest);
}

void print_thread(FILE* _out, const call_tree& _tree)
{
    uint64_t _total = 0;
    for(const auto& [_label, _index] : _tree.nodes()[0].children) _total += _tree.nodes()[_index].incl_ticks;
    std::fprintf(_out, "\nthread %u: %zu distinct call paths, %.3f ms in top-level regions\n",
                 _tree.thread(), _tree.nodes().size() - 1, to_ms(_total));
    std::fprintf(_out, "  %9s %12s %7s  %s\n", "calls", "incl. ms", "share", "region");
    print_children(_out, _tree, _tree.nodes()[0], _total, "", 0);
    if(_tree.left_open() > 0)
        std::fprintf(_out, "  (%llu regions still open at finalize, closed there)\n",
                     static_cast<unsigned long long>(_tree.left_open()));
    if(_tree.unmatched_pops() > 0)
        std::fprintf(_out, "  (%llu pops without an open region, ignored)\n",
                     static_cast<unsigned long long>(_tree.unmatched_pops()));
}

}  // namespace

void print_report(FILE* _out)
{
    std::fprintf(_out, "\n[zorvik stand-in runtime] regions per thread: calls, inclusive time, "
                         "share of the thread's time (direct recursion folded into its caller)\n");
    g_ns_per_tick    = nanoseconds_per_tick();
    uint64_t _end    = now_ticks();
    bool     _called = false;
    for(auto* _tree : all_trees())
    {
        std::lock_guard<tree_lock> _guard{ _tree->lock() };
        if(_tree->nodes().size() == 1 && _tree->unmatched_pops() == 0) continue;
        _called = true;
        _tree->close_all(_end);
        print_thread(_out, *_tree);
    }
    if(!_called) std::fprintf(_out, "\n(no regions were recorded)\n");
    std::fflush(_out);
}
}  // namespace zorvik::standin
