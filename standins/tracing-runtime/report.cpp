// The per-region report: one call tree per thread, built from the record at finalize so that
// the region calls themselves stay cheap.
#include "report.hpp"

#include "record.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::standin
{
namespace
{
constexpr size_t kMaxChildren = 12;  // per node; the rest is summed up in one line
constexpr size_t kMaxDepth    = 24;

struct node
{
    std::string_view                   label;
    uint64_t                           calls   = 0;
    uint64_t                           incl_ns = 0;
    std::map<std::string_view, size_t> children;
};

struct open_region
{
    size_t   node;
    uint64_t start_ns;
    bool     timed;  // false for a direct recursion, whose time its outer call already counts
};

struct thread_tree
{
    std::vector<node>        nodes{ node{} };  // nodes[0] is the thread's root
    std::vector<open_region> stack;
    uint64_t                 unmatched_pops = 0;
    uint64_t                 left_open      = 0;

    size_t current() const { return stack.empty() ? 0 : stack.back().node; }

    void push(std::string_view _label, uint64_t _time)
    {
        size_t _parent = current();
        if(_parent != 0 && nodes[_parent].label == _label)
        {
            ++nodes[_parent].calls;
            stack.push_back({ _parent, _time, false });
            return;
        }
        auto [_itr, _added] = nodes[_parent].children.try_emplace(_label, nodes.size());
        if(_added) nodes.push_back(node{ _label, 0, 0, {} });
        ++nodes[_itr->second].calls;
        stack.push_back({ _itr->second, _time, true });
    }

    void pop(uint64_t _time)
    {
        if(stack.empty())
        {
            ++unmatched_pops;
            return;
        }
        auto _top = stack.back();
        stack.pop_back();
        if(_top.timed) nodes[_top.node].incl_ns += _time - _top.start_ns;
    }

    void close_all(uint64_t _time)
    {
        left_open += stack.size();
        while(!stack.empty()) pop(_time);
    }
};

std::vector<size_t> sorted_children(const thread_tree& _tree, const node& _node)
{
    std::vector<size_t> _out;
    for(const auto& [_label, _index] : _node.children) _out.push_back(_index);
    std::stable_sort(_out.begin(), _out.end(), [&](size_t a, size_t b) {
        return _tree.nodes[a].incl_ns > _tree.nodes[b].incl_ns;
    });
    return _out;
}

void print_row(uint64_t _calls, uint64_t _incl_ns, uint64_t _total_ns, const std::string& _indent,
               std::string_view _label)
{
    double _pct = _total_ns ? 100.0 * static_cast<double>(_incl_ns) / static_cast<double>(_total_ns) : 0.0;
    std::fprintf(stderr, "  %9llu %12.3f %6.1f%%  %s%.*s\n", static_cast<unsigned long long>(_calls),
                 static_cast<double>(_incl_ns) / 1e6, _pct, _indent.c_str(),
                 static_cast<int>(_label.size()), _label.data());
}

void print_children(const thread_tree& _tree, const node& _node, uint64_t _total_ns,
                    const std::string& _indent, size_t _depth)
{
    auto _children = sorted_children(_tree, _node);
    if(_depth >= kMaxDepth && !_children.empty())
    {
        std::fprintf(stderr, "  %9s %12s %7s  %s... deeper calls not shown\n", "", "", "", _indent.c_str());
        return;
    }
    for(size_t i = 0; i < _children.size() && i < kMaxChildren; ++i)
    {
        const auto& _child = _tree.nodes[_children[i]];
        print_row(_child.calls, _child.incl_ns, _total_ns, _indent, _child.label);
        print_children(_tree, _child, _total_ns, _indent + "  ", _depth + 1);
    }
    if(_children.size() <= kMaxChildren) return;
    uint64_t _calls = 0, _incl = 0;
    for(size_t i = kMaxChildren; i < _children.size(); ++i)
    {
        _calls += _tree.nodes[_children[i]].calls;
        _incl += _tree.nodes[_children[i]].incl_ns;
    }
    auto _rest = "(" + std::to_string(_children.size() - kMaxChildren) + " more regions)";
    print_row(_calls, _incl, _total_ns, _indent, _rest);
}

void print_thread(uint32_t _thread, const thread_tree& _tree)
{
    uint64_t _total = 0;
    for(const auto& [_label, _index] : _tree.nodes[0].children) _total += _tree.nodes[_index].incl_ns;
    std::fprintf(stderr, "\nthread %u: %zu distinct call paths, %.3f ms in top-level regions\n",
                 _thread, _tree.nodes.size() - 1, static_cast<double>(_total) / 1e6);
    std::fprintf(stderr, "  %9s %12s %7s  %s\n", "calls", "incl. ms", "share", "region");
    print_children(_tree, _tree.nodes[0], _total, "", 0);
    if(_tree.left_open > 0)
        std::fprintf(stderr, "  (%llu regions still open at finalize, closed there)\n",
                     static_cast<unsigned long long>(_tree.left_open));
    if(_tree.unmatched_pops > 0)
        std::fprintf(stderr, "  (%llu pops without an open region, ignored)\n",
                     static_cast<unsigned long long>(_tree.unmatched_pops));
}

bool report_requested()
{
    const char* _value = std::getenv("ZORVIK_STANDIN_REPORT");
    return _value && *_value && std::string_view{ _value } != "0";
}
}  // namespace

void print_report_if_requested()
{
    if(!report_requested()) return;
    auto&                       _record = get_record();
    std::lock_guard<std::mutex> _guard{ _record.lock() };
    std::map<uint32_t, thread_tree> _trees;
    uint64_t                        _end = now_ns();
    for(const auto& _entry : _record.entries())
    {
        if(_entry.kind == call_kind::push_region)
            _trees[_entry.thread].push(_record.text(_entry.first), _entry.time_ns);
        else if(_entry.kind == call_kind::pop_region)
            _trees[_entry.thread].pop(_entry.time_ns);
    }
    std::fprintf(stderr, "\n[zorvik stand-in runtime] regions per thread: calls, inclusive time, "
                         "share of the thread's time (direct recursion folded into its caller)\n");
    if(_trees.empty()) std::fprintf(stderr, "\n(no regions were recorded)\n");
    for(auto& [_thread, _tree] : _trees)
    {
        _tree.close_all(_end);
        print_thread(_thread, _tree);
    }
    std::fflush(stderr);
}
}  // namespace zorvik::standin
