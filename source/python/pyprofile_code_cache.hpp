// Outcomes of the filters and the labels, kept per code object for every thread under the same
// settings, so that an event of a function seen before costs one lookup instead of pattern
// scans and text conversions.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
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

// The names of a code object, as its labels and the trace line need them.
struct code_names
{
    std::string func;      // co_name
    std::string filename;  // base name of co_filename
    std::string full;      // co_filename
};

// What the filters and the labels make of one code object under one set of settings.
struct code_entry
{
    verdict outcome = verdict::rejected;
    // The interned label of a label without line or arguments.
    const std::string* label = nullptr;
    // Null for a rejected code object, whose names nothing needs again.
    std::unique_ptr<code_names> names;
    // Interned labels by line, for a label with the line but no arguments.
    std::vector<std::pair<int, const std::string*>> line_labels;
};

// A code object's key holds its slot's number, from 1, in the lower half and the slot's
// generation at the time in the upper half.
inline uint32_t slot_of_key(uint64_t _key) { return static_cast<uint32_t>(_key); }

// Entries by the slot number stored in the code object itself: a slot, which the next code
// object may take once this one is freed, and the slot's generation at the time. The cache holds
// no reference to any Python object, a freed code object's entry is never hit again, and its
// place is taken over by the next code object of its slot, so that the cache keeps no more
// entries than code objects have been alive at once. Entries never move: one stays valid until
// its slot is taken over or the cache is freed.
class code_cache
{
public:
    // Null when the code object has no entry yet; 0 as the key means none could be given.
    code_entry* find(uint64_t _key)
    {
        const auto _slot  = slot_of_key(_key);
        const auto _chunk = _slot / chunk_size;
        if(_chunk >= m_chunks.size() || !m_chunks[_chunk]) return nullptr;
        auto& _keyed = (*m_chunks[_chunk])[_slot % chunk_size];
        return _keyed.key == _key ? &_keyed.entry : nullptr;
    }

    code_entry& insert(uint64_t _key, code_entry&& _entry);

private:
    static constexpr size_t chunk_size = 64;

    struct keyed_entry
    {
        uint64_t   key = 0;
        code_entry entry;
    };

    using chunk = std::array<keyed_entry, chunk_size>;

    std::vector<std::unique_ptr<chunk>> m_chunks;
};

namespace detail
{
// The index of the extra field of every code object that holds its key; negative while the
// cache is off.
extern Py_ssize_t key_index;

// A code object's extra fields as the interpreter lays them out (3.11 to 3.13), read directly on
// the hot path: the accessor function costs more than the rest of a cached event's lookup.
struct code_extras
{
    Py_ssize_t size;
    void*      extras[1];
};

uint64_t give_code_key(PyCodeObject* _code);
}  // namespace detail

// The code object's key, given on first request; 0 when the interpreter has no room for it.
inline uint64_t code_key(PyCodeObject* _code)
{
    const auto* _extras = static_cast<const detail::code_extras*>(_code->co_extra);
    const auto  _index  = detail::key_index;
    if(_extras && _index >= 0 && _index < _extras->size && _extras->extras[_index])
        return reinterpret_cast<uintptr_t>(_extras->extras[_index]);
    return detail::give_code_key(_code);
}

// False when the tests switch the cache off (ZORVIK_PROFILER_CODE_CACHE=0), to cover the
// uncached path with the same suite; also when the interpreter has no room for the keys.
bool code_cache_enabled();
}  // namespace pyzorvik::pyprofile
