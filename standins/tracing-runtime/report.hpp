#pragma once

namespace zorvik::standin
{
// Prints the per-region report on standard error when ZORVIK_STANDIN_REPORT is set.
void print_report_if_requested();
}  // namespace zorvik::standin
