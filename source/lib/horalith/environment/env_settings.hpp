// Per-thread record of the settings looked up: every thread writes its own map, and the main
// registry owns all maps until process exit.
#pragma once

#include "horalith/utility/locking.hpp"

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace hrl
{
class env_settings
{
public:
    using env_map_t   = std::map<std::string, std::string>;
    using env_uomap_t = std::map<std::string, std::string>;

    // The calling thread's registry; null once the thread's clean-up has run.
    static env_settings* instance();

    template <typename Tp>
    void insert(const std::string& env_id, Tp _value);

    // The text recorded under `env_id` in this registry, or empty.
    std::string get(const std::string& env_id) const;
    // A copy of this registry's own map.
    env_map_t get() const;

    env_settings(const env_settings&)            = delete;
    env_settings& operator=(const env_settings&) = delete;

private:
    env_settings(env_settings* _parent, int _id);
    ~env_settings();

    static std::atomic_bool& lock_flag();
    static auto&             registration_mutex()
    {
        return locking::type_mutex<env_settings, project::horalith, 4>();
    }

    int                        m_id  = 0;
    env_uomap_t*               m_env = nullptr;
    std::vector<env_uomap_t*>  m_env_other{};
};

template <>
void env_settings::insert<bool>(const std::string& env_id, bool _value);
}  // namespace hrl
