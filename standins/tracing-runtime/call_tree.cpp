#include "call_tree.hpp"

#include "record.hpp"

#include <algorithm>
#include <atomic>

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
    return *m_labels.emplace(_label).first;
}

void call_tree::push(std::string_view _label, uint64_t _time)
{
    size_t _parent = current();
    if(_parent != 0 && m_nodes[_parent].label == _label)
    {
        ++m_nodes[_parent].calls;
        m_stack.push_back({ _parent, _time, false });
        return;
    }
    auto _itr = m_nodes[_parent].children.find(_label);
    if(_itr == m_nodes[_parent].children.end())
    {
        auto _kept = keep(_label);
        _itr       = m_nodes[_parent].children.emplace(_kept, m_nodes.size()).first;
        m_nodes.push_back(tree_node{ _kept, 0, 0, {} });
    }
    ++m_nodes[_itr->second].calls;
    m_stack.push_back({ _itr->second, _time, true });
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
    if(_top.timed) m_nodes[_top.node].incl_ns += _time - _top.start_ns;
}

void call_tree::close_all(uint64_t _time)
{
    m_left_open += m_stack.size();
    while(!m_stack.empty()) pop(_time);
}

void call_tree::reset()
{
    m_nodes = { tree_node{} };
    m_stack.clear();
    m_labels.clear();
    m_unmatched_pops = 0;
    m_left_open      = 0;
}

call_tree& this_thread_tree()
{
    thread_local call_tree* _tree = [] {
        auto* _added = new call_tree{ this_thread_index() };
        _added->next = g_trees.load();
        while(!g_trees.compare_exchange_weak(_added->next, _added)) {}
        return _added;
    }();
    return *_tree;
}

std::vector<call_tree*> all_trees()
{
    std::vector<call_tree*> _out;
    for(auto* _tree = g_trees.load(); _tree; _tree = _tree->next) _out.push_back(_tree);
    std::sort(_out.begin(), _out.end(),
              [](const call_tree* a, const call_tree* b) { return a->thread() < b->thread(); });
    return _out;
}
}  // namespace zorvik::standin
