/*
 * Folds each thread's region pushes and pops into a tree of distinct call paths. A push finds or
 * adds the current node's child by label and starts its timer; a pop adds the elapsed ticks to the
 * node it closes. Labels are copied into the tree's own set, so nodes outlive the caller's text.
 * Trees are made once per thread and prepended to a global list. The tick clock and its conversion
 * share one first reading.
 */
#include "call_tree.hpp"

#include "record.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#if defined(__x86_64__)
#    include <x86intrin.h>
#endif

namespace zorvik::standin
{
namespace
{
// Each thread adds its tree once, at the head; readers walk the list from whatever head they see.
std::atomic<call_tree*> g_trees{ nullptr };
}  // namespace

call_tree::call_tree(uint32_t _thread)
: m_thread{ _thread }
{}

std::string_view call_tree::keep(std::string_view _label)
{
    // A duplicate returns the existing copy, so each distinct text is stored once. Elements of an
    // unordered_set keep their address across rehashing, so the returned view stays valid.
    return *m_labels.emplace(_label).first;
}

namespace
{
// Whether the NUL-terminated `_text` is `_label`, a kept label (NUL-terminated too); runs twice
// per region call, on labels that carry the full path of their file.
bool same_text(std::string_view _label, const char* _text) { return std::strcmp(_label.data(), _text) == 0; }
}  // namespace

size_t call_tree::child(size_t _parent, const char* _text)
{
    auto& _node = m_nodes[_parent];
    // Fast path: a repeat of the last child is matched by comparing its text, with no map lookup.
    if(_node.last_child != 0 && same_text(m_nodes[_node.last_child].label, _text))
        return _node.last_child;
    std::string_view _label{ _text };
    auto             _itr = _node.children.find(_label);
    size_t           _index;
    if(_itr != _node.children.end())
        _index = _itr->second;
    else
    {
        _index = m_nodes.size();
        auto _kept = keep(_label);
        m_nodes[_parent].children.emplace(_kept, _index);
        m_nodes.push_back(tree_node{ _kept, 0, 0, {} });
    }
    // Indexed again because the push_back above may have moved the nodes, leaving _node dangling.
    m_nodes[_parent].last_child = _index;
    return _index;
}

void call_tree::push(const char* _label, uint64_t _time)
{
    size_t _parent = current();
    // A region entered directly inside itself stays on the same node: it counts a call but adds no
    // node and no time.
    if(_parent != 0 && same_text(m_nodes[_parent].label, _label))
    {
        ++m_nodes[_parent].calls;
        m_stack.push_back({ _parent, _time, false });
        return;
    }
    size_t _index = child(_parent, _label);
    ++m_nodes[_index].calls;
    m_stack.push_back({ _index, _time, true });
}

void call_tree::pop(uint64_t _time)
{
    if(m_stack.empty())
    {
        ++m_unmatched_pops;
        return;
    }
    auto _top = m_stack.back();
    m_stack.pop_back();
    // Untimed entries from direct recursion add nothing, so their time is not counted twice.
    if(_top.timed) m_nodes[_top.node].incl_ticks += _time - _top.start_ticks;
}

void call_tree::close_all(uint64_t _time)
{
    // Counted before popping, since each pop shrinks the stack.
    m_left_open += m_stack.size();
    while(!m_stack.empty()) pop(_time);
}

void call_tree::reset()
{
    // Puts back the root, so that index 0 stays the root and 0 keeps meaning "no child yet".
    m_nodes = { tree_node{} };
    m_stack.clear();
    m_labels.clear();
    m_unmatched_pops = 0;
    m_left_open      = 0;
}

namespace
{
struct clock_pair
{
    uint64_t ticks;
    uint64_t ns;
};

clock_pair read_both() { return { now_ticks(), now_ns() }; }

const clock_pair& first_reading()
{
    // Taken once per process, as the fixed start of every later tick-to-nanosecond measurement.
    static const clock_pair _first = read_both();
    return _first;
}
}  // namespace

uint64_t now_ticks()
{
#if defined(__x86_64__)
    return __rdtsc();
#else
    return now_ns();
#endif
}

double nanoseconds_per_tick()
{
    auto _first = first_reading();
    auto _now   = read_both();
    // Guards against dividing by zero ticks. Otherwise, for example, 3,000,000 ns over 9,000,000
    // ticks gives 0.333 ns per tick.
    if(_now.ticks <= _first.ticks) return 1.0;
    return static_cast<double>(_now.ns - _first.ns) / static_cast<double>(_now.ticks - _first.ticks);
}

call_tree& this_thread_tree()
{
    // A plain pointer in the static TLS block: read without a call at every region call.
    static thread_local call_tree* _tree __attribute__((tls_model("initial-exec"))) = nullptr;
    if(__builtin_expect(_tree == nullptr, 0))
    {
        // Fixes the reference reading at a thread's first region call, so the later measurement
        // spans a long interval.
        first_reading();
        auto* _added = new call_tree{ this_thread_index() };
        _added->next = g_trees.load();
        // On failure, compare_exchange_weak reloads the current head into _added->next, so the
        // loop retries until the tree is linked at the head.
        while(!g_trees.compare_exchange_weak(_added->next, _added)) {}
        _tree = _added;
    }
    return *_tree;
}

std::vector<call_tree*> all_trees()
{
    std::vector<call_tree*> _out;
    for(auto* _tree = g_trees.load(); _tree; _tree = _tree->next) _out.push_back(_tree);
    // The list runs newest-first, so it is sorted by thread index, which follows the order of the
    // threads' first calls.
    std::sort(_out.begin(), _out.end(),
              [](const call_tree* a, const call_tree* b) { return a->thread() < b->thread(); });
    return _out;
}
}  // namespace zorvik::standin
