// Scope guard: runs its action exactly once, when it is destroyed.
#pragma once

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

namespace hrl::project
{
// Tag of this toolkit, for templates keyed by a project.
struct horalith
{};
}  // namespace hrl::project

namespace hrl::scope
{
struct destructor
{
    template <typename FuncT, typename InitT = void (*)()>
        requires(!std::same_as<std::decay_t<FuncT>, destructor>)
    destructor(FuncT&& _func, InitT&& _init = []() {})
    : m_functor{ std::forward<FuncT>(_func) }
    {
        std::forward<InitT>(_init)();
    }

    // A copy would run the action twice.
    destructor(const destructor&)            = delete;
    destructor& operator=(const destructor&) = delete;

    // The source keeps an action that does nothing, so destroying it is harmless.
    destructor(destructor&& _rhs) noexcept
    : m_functor{ std::exchange(_rhs.m_functor, do_nothing) }
    {}

    // The action held so far runs now: it would otherwise be lost.
    destructor& operator=(destructor&& _rhs)
    {
        if(this == &_rhs) return *this;
        auto _previous = std::exchange(m_functor, std::exchange(_rhs.m_functor, do_nothing));
        if(_previous) _previous();
        return *this;
    }

    // An exception thrown by the action leaves the destructor.
    ~destructor() noexcept(false)
    {
        if(m_functor) m_functor();
    }

private:
    static void do_nothing() {}

    std::function<void()> m_functor;
};
}  // namespace hrl::scope
