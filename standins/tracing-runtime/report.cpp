#include "report.hpp"

namespace zorvik::standin
{
void print_report_if_requested() {}
}  // namespace zorvik::standin
