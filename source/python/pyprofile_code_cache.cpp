#include "pyprofile_code_cache.hpp"

#include "pyprofile_config.hpp"

#include "horalith/environment/definition.hpp"

namespace pyzorvik::pyprofile
{
namespace
{
// Entries of code objects that died are never hit again; this bounds what they hold.
constexpr size_t max_entries = 1 << 16;

#if PY_VERSION_HEX >= 0x030C0000
Py_ssize_t request_extra_index() { return PyUnstable_Eval_RequestCodeExtraIndex(nullptr); }
int get_extra(PyObject* _code, Py_ssize_t _index, void** _extra)
{
    return PyUnstable_Code_GetExtra(_code, _index, _extra);
}
int set_extra(PyObject* _code, Py_ssize_t _index, void* _extra)
{
    return PyUnstable_Code_SetExtra(_code, _index, _extra);
}
#else
Py_ssize_t request_extra_index() { return _PyEval_RequestCodeExtraIndex(nullptr); }
int get_extra(PyObject* _code, Py_ssize_t _index, void** _extra)
{
    return _PyCode_GetExtra(_code, _index, _extra);
}
int set_extra(PyObject* _code, Py_ssize_t _index, void* _extra)
{
    return _PyCode_SetExtra(_code, _index, _extra);
}
#endif

// The slot of every code object that holds its serial; the serial is stored as the pointer
// value itself, so there is nothing to free with the code object. Negative until
// code_cache_enabled() requests it, and when the interpreter has no room.
Py_ssize_t serial_slot = -1;

Py_ssize_t request_serial_slot()
{
    serial_slot = request_extra_index();
    if(serial_slot < 0) PyErr_Clear();
    return serial_slot;
}
}  // namespace

uint64_t code_serial(PyCodeObject* _code)
{
    static uint64_t _next = 0;  // the interpreter lock orders every caller
    if(serial_slot < 0) return 0;  // the cache is off
    auto* _obj   = reinterpret_cast<PyObject*>(_code);
    void* _extra = nullptr;
    if(get_extra(_obj, serial_slot, &_extra) != 0)
    {
        PyErr_Clear();
        return 0;
    }
    if(_extra) return reinterpret_cast<uintptr_t>(_extra);
    auto _serial = ++_next;
    if(set_extra(_obj, serial_slot, reinterpret_cast<void*>(static_cast<uintptr_t>(_serial))) != 0)
    {
        PyErr_Clear();
        return 0;
    }
    return _serial;
}

code_entry& code_cache::insert(uint64_t _serial, code_entry&& _entry)
{
    if(m_entries.size() >= max_entries) clear();
    auto& _stored = m_entries.insert_or_assign(_serial, std::move(_entry)).first->second;
    m_last_serial = _serial;
    m_last        = &_stored;
    return _stored;
}

void code_cache::clear()
{
    m_entries.clear();
    m_last_serial = 0;
    m_last        = nullptr;
}

namespace
{
thread_local bool tl_cache_ended = false;

struct thread_cache
{
    code_cache cache;
    ~thread_cache()
    {
        end_thread_profiling();
        tl_cache_ended = true;
    }
};
}  // namespace

code_cache& thread_code_cache()
{
    thread_local thread_cache _owned;
    return _owned.cache;
}

void drop_thread_code_cache()
{
    // A setting assigned late in the thread's teardown finds nothing left to drop.
    if(!tl_cache_ended) thread_code_cache().clear();
}

bool code_cache_enabled()
{
    static const bool _enabled =
        hrl::get_env<bool>("ZORVIK_PROFILER_CODE_CACHE", true, false) && request_serial_slot() >= 0;
    return _enabled;
}
}  // namespace pyzorvik::pyprofile
