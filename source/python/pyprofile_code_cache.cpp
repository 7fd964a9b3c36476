#include "pyprofile_code_cache.hpp"

#include "horalith/environment/definition.hpp"

#include <limits>
#include <vector>

namespace pyzorvik::pyprofile
{
namespace
{
#if PY_VERSION_HEX >= 0x030C0000
Py_ssize_t request_extra_index(freefunc _free) { return PyUnstable_Eval_RequestCodeExtraIndex(_free); }
int get_extra(PyObject* _code, Py_ssize_t _index, void** _extra)
{
    return PyUnstable_Code_GetExtra(_code, _index, _extra);
}
int set_extra(PyObject* _code, Py_ssize_t _index, void* _extra)
{
    return PyUnstable_Code_SetExtra(_code, _index, _extra);
}
#else
Py_ssize_t request_extra_index(freefunc _free) { return _PyEval_RequestCodeExtraIndex(_free); }
int get_extra(PyObject* _code, Py_ssize_t _index, void** _extra)
{
    return _PyCode_GetExtra(_code, _index, _extra);
}
int set_extra(PyObject* _code, Py_ssize_t _index, void* _extra)
{
    return _PyCode_SetExtra(_code, _index, _extra);
}
#endif

// The code objects' slots and their generations. A key is stored as the pointer value itself,
// so there is nothing to free with the code object. The interpreter lock orders every use, the
// release included: code objects are freed holding it.
class code_slots
{
public:
    uint64_t take()
    {
        uint32_t _slot = 0;
        if(!m_free.empty())
        {
            _slot = m_free.back();
            m_free.pop_back();
        }
        else
        {
            if(m_generations.size() == std::numeric_limits<uint32_t>::max()) return 0;
            m_generations.push_back(0);
            _slot = static_cast<uint32_t>(m_generations.size());
        }
        return (static_cast<uint64_t>(m_generations[_slot - 1]) << 32) | _slot;
    }

    void release(uint64_t _key)
    {
        auto _slot        = slot_of_key(_key);
        auto& _generation = m_generations[_slot - 1];
        // A slot whose generations are used up is retired, so that no key ever comes back.
        if(++_generation != std::numeric_limits<uint32_t>::max()) m_free.push_back(_slot);
    }

private:
    std::vector<uint32_t> m_generations;  // by slot number - 1
    std::vector<uint32_t> m_free;
};

// Never freed: code objects are freed up to the interpreter's very end.
code_slots& slots()
{
    static auto* _slots = new code_slots{};
    return *_slots;
}

// Run by the interpreter as it frees a code object, with what its extra field holds (null for
// those never given a key).
void release_key(void* _extra)
{
    if(_extra) slots().release(reinterpret_cast<uintptr_t>(_extra));
}

Py_ssize_t request_key_index()
{
    detail::key_index = request_extra_index(&release_key);
    if(detail::key_index < 0) PyErr_Clear();
    return detail::key_index;
}
}  // namespace

namespace detail
{
// Negative until code_cache_enabled() requests it, and when the interpreter has no room.
Py_ssize_t key_index = -1;

uint64_t give_code_key(PyCodeObject* _code)
{
    if(key_index < 0) return 0;  // the cache is off
    auto* _obj   = reinterpret_cast<PyObject*>(_code);
    void* _extra = nullptr;
    if(get_extra(_obj, key_index, &_extra) != 0)
    {
        PyErr_Clear();
        return 0;
    }
    if(_extra) return reinterpret_cast<uintptr_t>(_extra);
    auto _key = slots().take();
    if(_key == 0) return 0;
    if(set_extra(_obj, key_index, reinterpret_cast<void*>(static_cast<uintptr_t>(_key))) != 0)
    {
        PyErr_Clear();
        slots().release(_key);
        return 0;
    }
    return _key;
}
}  // namespace detail

code_entry& code_cache::insert(uint64_t _key, code_entry&& _entry)
{
    const auto _slot  = slot_of_key(_key);
    const auto _chunk = _slot / chunk_size;
    if(_chunk >= m_chunks.size()) m_chunks.resize(_chunk + 1);
    if(!m_chunks[_chunk]) m_chunks[_chunk] = std::make_unique<chunk>();
    // Takes over the place of the entry of a freed code object that had the same slot.
    auto& _keyed = (*m_chunks[_chunk])[_slot % chunk_size];
    _keyed       = keyed_entry{ _key, std::move(_entry) };
    return _keyed.entry;
}

bool code_cache_enabled()
{
    static const bool _enabled =
        hrl::get_env<bool>("ZORVIK_PROFILER_CODE_CACHE", true, false) && request_key_index() >= 0;
    return _enabled;
}
}  // namespace pyzorvik::pyprofile
