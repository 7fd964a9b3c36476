#pragma once

#include <cstdio>
#include <vector>

namespace zorvik::standin
{
class call_tree;

// Prints the per-region report: the call tree of every thread that made region calls, with the
// regions still open closed now.
void print_report(FILE* _out);
// Prints the report of `_trees` as they are, taking a tick of their clock for `_ns_per_tick`
// nanoseconds.
void print_trees(FILE* _out, const std::vector<call_tree*>& _trees, double _ns_per_tick);
}  // namespace zorvik::standin
