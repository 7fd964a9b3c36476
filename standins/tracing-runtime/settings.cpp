#include "settings.hpp"

#include <cstdlib>
#include <string_view>

namespace zorvik::standin
{
namespace
{
bool is_on(const char* _name)
{
    const char* _value = std::getenv(_name);
    // Set, non-empty and not exactly "0" counts as on, so "00" or "no" also turn a switch on.
    return _value && *_value && std::string_view{ _value } != "0";
}
}  // namespace

const settings& get_settings()
{
    static const settings _settings = [] {
        settings _read{};
        _read.report      = is_on("ZORVIK_STANDIN_REPORT");
        _read.keep_record = !_read.report || is_on("ZORVIK_STANDIN_RECORD");
        return _read;
    }();
    return _settings;
}
}  // namespace zorvik::standin
