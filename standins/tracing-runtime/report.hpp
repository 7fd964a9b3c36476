#pragma once

#include <cstdio>

namespace zorvik::standin
{
// Prints the per-region report: the call tree of every thread that made region calls.
void print_report(FILE* _out);
}  // namespace zorvik::standin
