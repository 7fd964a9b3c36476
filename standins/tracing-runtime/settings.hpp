// What the stand-in runtime keeps and prints, read from the environment at its first call.
#pragma once

namespace zorvik::standin
{
struct settings
{
    bool report      = false;  // ZORVIK_STANDIN_REPORT: the per-thread call trees at finalize
    bool keep_record = true;   // every call, for readers of the record; off when only the report
                               // is asked for, unless ZORVIK_STANDIN_RECORD asks for it too
};

const settings& get_settings();
}  // namespace zorvik::standin
