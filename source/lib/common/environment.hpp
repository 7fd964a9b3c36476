// String access to the process environment. Nothing is cached: every lookup reads afresh.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <type_traits>

namespace zorvik::common
{
// Forwards to the C library. environment takes this type as a parameter, so these two calls can be
// replaced.
struct posix_env
{
    static char* getenv(const char* _name) { return ::getenv(_name); }
    static int   setenv(const char* _name, const char* _value, int _overwrite)
    {
        return ::setenv(_name, _value, _overwrite);
    }
};

template <typename EnvType = posix_env>
struct environment
{
    template <typename Tp>
    static std::string get_env(const char* env_id, Tp&& value_default)
    {
        // The default is decayed before the check, so only a std::string default compiles. A
        // string literal decays to const char* and fails the assertion.
        return get_env_impl<std::decay_t<Tp>>(env_id, value_default);
    }

    template <typename Tp>
    static void set_env(const char* env_var, const Tp& value, int override)
    {
        // The value is formatted with operator<<, so 42 is set as "42". A zero override keeps any
        // existing value.
        std::stringstream _ss;
        _ss << value;
        EnvType::setenv(env_var, _ss.str().c_str(), override);
    }

private:
    static const char* fetch_raw_env(const char* env_id)
    {
        // An empty name never reaches the platform.
        if(env_id == nullptr || *env_id == '\0') return nullptr;
        return EnvType::getenv(env_id);
    }

    template <typename Tp>
    static std::string get_env_string(const char* env_id, const Tp& fallback)
    {
        // A variable that is set but empty yields an empty string, not the fallback.
        if(const char* _raw = fetch_raw_env(env_id)) return std::string{ _raw };
        return std::string{ fallback };
    }

    template <typename Tp>
    static std::string get_env_impl(const char* env_id, const Tp& fallback)
    {
        static_assert(std::is_same_v<Tp, std::string>,
                      "only string lookups are provided");
        return get_env_string(env_id, fallback);
    }
};

template <typename Tp>
std::string get_env(const char* env_id, Tp&& value_default)
{
    // The free functions always use the real process environment.
    return environment<posix_env>::get_env(env_id, std::forward<Tp>(value_default));
}

template <typename Tp>
void set_env(const char* env_var, const Tp& value, int override)
{
    environment<posix_env>::set_env(env_var, value, override);
}
}  // namespace zorvik::common
