/*
 * Wraps a CSV field in double quotes and doubles each quote inside it, so an empty field becomes
 * "".
 */
#include "utils/csv/csv.hpp"

namespace quarlen_tool::csv
{
std::string quote(std::string_view field)
{
    std::string quoted;
    quoted.reserve(field.size() + 2);
    quoted += '"';
    for(const char c : field)
    {
        if(c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}
}  // namespace quarlen_tool::csv
