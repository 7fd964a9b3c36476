#include "pyprofile_code_cache.hpp"

#include "horalith/environment/definition.hpp"

namespace pyzorvik::pyprofile
{
namespace
{
// Code compiled again and again (exec in a loop) would otherwise be kept alive for ever.
constexpr size_t max_entries = 1 << 16;

bool interpreter_usable()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}
}  // namespace

code_cache::~code_cache()
{
    // At thread exit the thread no longer holds the interpreter lock; at process exit the
    // interpreter is gone and the references go with it.
    if(m_entries.empty() || !interpreter_usable()) return;
    auto _gil = PyGILState_Ensure();
    clear();
    PyGILState_Release(_gil);
}

code_entry& code_cache::insert(PyCodeObject* _code, code_entry&& _entry)
{
    if(m_entries.size() >= max_entries) clear();
    Py_INCREF(_code);
    auto& _stored = m_entries.emplace(_code, std::move(_entry)).first->second;
    m_last_code   = _code;
    m_last        = &_stored;
    return _stored;
}

void code_cache::clear()
{
    auto _entries = std::move(m_entries);
    m_entries.clear();
    m_last_code = nullptr;
    m_last      = nullptr;
    // Released after the cache is empty: a release can run Python code.
    for(auto& [_code, _entry] : _entries) Py_DECREF(_code);
}

code_cache& thread_code_cache()
{
    thread_local code_cache _cache;
    return _cache;
}

void drop_thread_code_cache() { thread_code_cache().clear(); }

bool code_cache_enabled()
{
    static const bool _enabled = hrl::get_env<bool>("ZORVIK_PROFILER_CODE_CACHE", true, false);
    return _enabled;
}
}  // namespace pyzorvik::pyprofile
