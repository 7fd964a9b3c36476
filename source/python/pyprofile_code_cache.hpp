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
    const std::string*                           label = nullptr;
    std::vector<std::pair<int, const std::string*>> line_labels;
};

class code_cache
{
public:
    code_cache() = default;
    ~code_cache();
    code_cache(const code_cache&)            = delete;
    code_cache& operator=(const code_cache&) = delete;

    code_entry* find(PyCodeObject* _code)
    {
        if(_code == m_last_code) return m_last;
        auto _itr = m_entries.find(_code);
        if(_itr == m_entries.end()) return nullptr;
        m_last_code = _code;
        m_last      = &_itr->second;
        return m_last;
    }

    // Keeps `_code` alive while cached, so its address cannot name another code object.
    code_entry& insert(PyCodeObject* _code, code_entry&& _entry);

    // Releases every entry; the interpreter lock must be held.
    void clear();

private:
    std::unordered_map<PyCodeObject*, code_entry> m_entries;
    PyCodeObject*                                 m_last_code = nullptr;
    code_entry*                                   m_last      = nullptr;
};

// The calling thread's cache.
code_cache& thread_code_cache();

// Forgets the calling thread's cached outcomes: a setting they depend on has changed.
void drop_thread_code_cache();

// False when the tests switch the cache off (ZORVIK_PROFILER_CODE_CACHE=0), to cover the
// uncached path with the same suite.
bool code_cache_enabled();
}  // namespace pyzorvik::pyprofile
