/*
 * Keeps a per-thread registry of the settings looked up, stored as text. The first thread to ask
 * gets the main registry, and each later thread gets its own, whose map is handed to the main
 * registry's list at construction. Only the main registry deletes maps, both its own and every
 * handed-over one, so a thread's map outlives its thread.
 */
#include "horalith/environment/env_settings.hpp"

#include "horalith/utility/types.hpp"

#include <sstream>

namespace hrl
{
env_settings* env_settings::instance()
{
    static env_settings                  _main{ nullptr, 0 };
    static std::atomic<int>              _counter{ 0 };
    // Ids follow the order of each thread's first call, so id 0 is whichever thread asks first.
    static thread_local int              _id    = _counter++;
    static thread_local env_settings*    _local = (_id == 0) ? &_main : new env_settings{ &_main, _id };
    // The thread's own registry goes at thread exit; its map stays with the main registry.
    static thread_local scope::destructor _ldtor{ []() {
        if(_local != &_main && _id != 0)
        {
            delete _local;
            _local = nullptr;
        }
    } };
    return _local;
}

env_settings::env_settings(env_settings* _parent, int _id)
: m_id{ _id }
, m_env{ new env_uomap_t{} }
{
    if(_id == 0 || _parent == nullptr) return;
    // Recordings that overlap this registration wait for it through the flag.
    lock_flag().store(true);
    locking::auto_lock_t _lk{ registration_mutex() };
    _parent->m_env_other.push_back(m_env);
    lock_flag().store(false);
}

env_settings::~env_settings()
{
    if(m_id != 0) return;
    delete m_env;
    for(auto* _other : m_env_other)
        delete _other;
}

std::atomic_bool& env_settings::lock_flag()
{
    static std::atomic_bool _flag{ false };
    return _flag;
}

template <>
void env_settings::insert<bool>(const std::string& env_id, bool _value)
{
    std::stringstream _ss;
    // boolalpha records "true" or "false" rather than 1 or 0.
    _ss << std::boolalpha << _value;

    locking::auto_lock_t _lk{ registration_mutex(), std::defer_lock };
    // The lock is taken only while a registration is in progress.
    if(lock_flag().load()) _lk.lock();

    if(m_env == nullptr) return;
    auto _text = _ss.str();
    auto _itr  = m_env->find(env_id);
    // An unchanged value, such as a second "true", leaves the map untouched.
    if(_itr != m_env->end() && _itr->second == _text) return;
    (*m_env)[env_id] = std::move(_text);
}

std::string env_settings::get(const std::string& env_id) const
{
    if(m_env == nullptr) return std::string{};
    auto _itr = m_env->find(env_id);
    return (_itr != m_env->end()) ? _itr->second : std::string{};
}

env_settings::env_map_t env_settings::get() const
{
    return m_env ? *m_env : env_map_t{};
}
}  // namespace hrl
