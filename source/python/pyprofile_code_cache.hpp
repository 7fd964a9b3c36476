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

// A code object's key holds its slot's number, from 1, in the lower half and the slot's
// generation at the time in the upper half.
inline uint32_t slot_of_key(uint64_t _key) { return static_cast<uint32_t>(_key); }

// Entries are keyed by a number stored in the code object itself: a slot, which the next code
// object may take once this one is freed, and the slot's generation at the time. The cache holds
// no reference to any Python object, a freed code object's entry is never hit again, and an
// entry's place is taken over by the next code object of its slot, so that a thread keeps no
// more entries than code objects have been alive at once.
class code_cache
{
public:
    // Null when the code object has no entry yet; 0 as the key means none could be given.
    code_entry* find(uint64_t _key)
    {
        if(_key == m_last_key) return m_last;
        auto _itr = m_entries.find(slot_of_key(_key));
        if(_itr == m_entries.end() || _itr->second.key != _key) return nullptr;
        m_last_key = _key;
        m_last     = &_itr->second.entry;
        return m_last;
    }

    code_entry& insert(uint64_t _key, code_entry&& _entry);
    void        clear();

private:
    struct keyed_entry
    {
        uint64_t   key = 0;
        code_entry entry;
    };

    std::unordered_map<uint32_t, keyed_entry> m_entries;
    uint64_t                                  m_last_key = 0;
    code_entry*                               m_last     = nullptr;
};

// The code object's key, given on first request; 0 when the interpreter has no room for it.
uint64_t code_key(PyCodeObject* _code);

// The calling thread's cache.
code_cache& thread_code_cache();

// Forgets the calling thread's cached outcomes: a setting they depend on has changed.
void drop_thread_code_cache();

// False when the tests switch the cache off (ZORVIK_PROFILER_CODE_CACHE=0), to cover the
// uncached path with the same suite; also when the interpreter has no room for the keys.
bool code_cache_enabled();
}  // namespace pyzorvik::pyprofile
