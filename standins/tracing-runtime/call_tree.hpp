// Region calls folded into one call tree per thread as they arrive, so that a report needs memory
// for the distinct call paths only, however many calls the program makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorvik::standin
{
struct tree_node
{
    std::string_view                   label;  // into the owning tree's label set
    uint64_t                           calls   = 0;
    uint64_t                           incl_ticks = 0;
    std::map<std::string_view, size_t> children;
    // The child entered last (0: none yet): a caller often enters the same one again, which is
    // then found without a lookup by label.
    size_t last_child = 0;
};

// Taken by the owning thread at every region call and by the report: almost never contended,
// so a flag that is spun on instead of a mutex.
class tree_lock
{
public:
    void lock()
    {
        while(m_held.exchange(true, std::memory_order_acquire)) {}
    }
    void unlock() { m_held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> m_held{ false };
};

class call_tree
{
public:
    explicit call_tree(uint32_t _thread);

    void push(const char* _label, uint64_t _time);
    void pop(uint64_t _time);
    void close_all(uint64_t _time);  // counts what was still open
    void reset();

    uint32_t                      thread() const { return m_thread; }
    const std::vector<tree_node>& nodes() const { return m_nodes; }  // [0] is the thread's root
    uint64_t                      unmatched_pops() const { return m_unmatched_pops; }
    uint64_t                      left_open() const { return m_left_open; }
    tree_lock&                    lock() { return m_lock; }

    call_tree* next = nullptr;  // the list of every thread's tree

private:
    struct open_region
    {
        size_t   node;
        uint64_t start_ticks;
        bool     timed;  // false for a direct recursion, whose time its outer call already counts
    };

    size_t           current() const { return m_stack.empty() ? 0 : m_stack.back().node; }
    std::string_view keep(std::string_view _label);
    size_t           child(size_t _parent, const char* _text);

    uint32_t                        m_thread;
    tree_lock                       m_lock;
    std::vector<tree_node>          m_nodes{ tree_node{} };
    std::vector<open_region>        m_stack;
    std::unordered_set<std::string> m_labels;  // labels outlive the threads that passed them
    uint64_t                        m_unmatched_pops = 0;
    uint64_t                        m_left_open      = 0;
};

// The trees' clock: the processor's time-stamp counter where there is one (read in a few
// cycles, at every region call), else the monotonic clock.
uint64_t now_ticks();
// Nanoseconds per tick, measured between the first reading and now.
double nanoseconds_per_tick();

// The calling thread's tree, made and listed at its first use; trees are never freed.
call_tree& this_thread_tree();
// Every thread's tree, in order of the threads' first region call.
std::vector<call_tree*> all_trees();
}  // namespace zorvik::standin
