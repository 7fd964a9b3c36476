// Pattern tests of the profiler's filters: the POSIX extended grammar of egrep (a newline
// separates alternatives), searched anywhere in a name. The engine runs in time linear in the
// name and in stack space that grows with neither the name nor the pattern.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pyzorvik::pyprofile
{
// A set of patterns.
using strset_t = std::unordered_set<std::string>;

// A list of patterns compiled as one matcher, in the list's order.
class pattern_list
{
public:
    explicit pattern_list(const std::vector<std::string>& _patterns);
    ~pattern_list();

    // True when some pattern finds a match in `_name`; throws std::runtime_error with the
    // engine's message of the list's first invalid pattern at every scan.
    bool search(std::string_view _name) const;

private:
    class impl;
    std::unique_ptr<impl> m_impl;
};

using compiled_patterns_t = std::shared_ptr<const pattern_list>;

// Past this many patterns in the lists compiled, a new list first drops those no one holds.
constexpr size_t pattern_table_bound = 1024;

// The set's patterns compiled once for all threads holding equal sets, whatever their order.
compiled_patterns_t compile_patterns(const strset_t& _expr);

// True when some pattern of `_expr` finds a match in `_name`. A set holding a pattern that is
// invalid or too large throws std::runtime_error with the engine's message for the first such
// pattern in sorted order at every scan, whatever the name.
bool find_matching(const strset_t& _expr, std::string_view _name);
}  // namespace pyzorvik::pyprofile
