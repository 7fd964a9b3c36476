// Per-thread outcomes of the filters and the labels, kept per code object, so that an event
// of a function seen before costs one lookup instead of pattern scans and text conversions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyzorvik::pyprofile
{
enum class verdict : uint8_t
{
    accepted,
    rejected,
    rejected_hiding_callees,  // an excluded function: its calls raise the depth
};

struct code_entry
{
    verdict     outcome = verdict::rejected;
    std::string func;      // co_name
    std::string filename;  // base name of co_filename
    std::string full;      // co_filename
    // Interned labels: the one of a label without line or arguments, else one per line.
    const std::string*                              label = nullptr;
    std::vector<std::pair<int, const std::string*>> line_labels;
};

// Entries are keyed by a serial number stored in the code object itself, never reused, so the
// cache holds no reference to any Python object and a freed code object's address cannot hit
// another's entry.
class code_cache
{
public:
    // Null when the code object has no entry yet; 0 as the serial means none could be given.
    code_entry* find(uint64_t _serial)
    {
        if(_serial == m_last_serial) return m_last;
        auto _itr = m_entries.find(_serial);
        if(_itr == m_entries.end()) return nullptr;
        m_last_serial = _serial;
        m_last        = &_itr->second;
        return m_last;
    }

    code_entry& insert(uint64_t _serial, code_entry&& _entry);
    void        clear();

private:
    std::unordered_map<uint64_t, code_entry> m_entries;
    uint64_t                                 m_last_serial = 0;
    code_entry*                              m_last        = nullptr;
};

// The code object's serial, given on first request; 0 when the interpreter has no room for it.
uint64_t code_serial(PyCodeObject* _code);

// The calling thread's cache.
code_cache& thread_code_cache();

// Forgets the calling thread's cached outcomes: a setting they depend on has changed.
void drop_thread_code_cache();

// False when the tests switch the cache off (ZORVIK_PROFILER_CODE_CACHE=0), to cover the
// uncached path with the same suite; also when the interpreter has no room for the serials.
bool code_cache_enabled();
}  // namespace pyzorvik::pyprofile
