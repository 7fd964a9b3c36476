/*
 * Checks the scope guard hrl::scope::destructor. Its action runs exactly once when the guard
 * leaves scope, whether normally or through an exception. An optional second callable runs during
 * construction, and if it throws, no guard exists. Moving or move-assigning hands the action over,
 * so it still runs only once.
 */
#include "horalith/utility/types.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

using hrl::scope::destructor;

namespace
{
TEST(ScopeGuardTest, RunsOnceAtNormalScopeExit)
{
    int _runs = 0;
    {
        // The lambda captures _runs by reference, so the count seen outside the block shows what
        // the guard's destructor did.
        destructor _guard{ [&] { ++_runs; } };
        EXPECT_EQ(_runs, 0);
    }
    EXPECT_EQ(_runs, 1);
}

TEST(ScopeGuardTest, RunsOnceWhenScopeIsLeftByException)
{
    int _runs = 0;
    // The braced block is one statement for EXPECT_THROW, and the guard is destroyed during
    // unwinding, before the macro catches the exception.
    EXPECT_THROW(
        {
            destructor _guard{ [&] { ++_runs; } };
            throw std::runtime_error{ "leave" };
        },
        std::runtime_error);
    EXPECT_EQ(_runs, 1);
}

TEST(ScopeGuardTest, InitRunsAtConstructionAfterActionIsStored)
{
    std::vector<const char*> _events;
    {
        // The second argument is the init callable. The expected order shows it runs inside the
        // constructor, while the first is kept for destruction.
        destructor _guard{ [&] { _events.push_back("action"); },
                           [&] { _events.push_back("init"); } };
        EXPECT_EQ(_events, (std::vector<const char*>{ "init" }));
    }
    EXPECT_EQ(_events, (std::vector<const char*>{ "init", "action" }));
}

TEST(ScopeGuardTest, ThrowingInitLeavesNoGuardAndActionNeverRuns)
{
    int _runs = 0;
    // Init throws while the temporary is being built, so no guard object exists whose destructor
    // could run the action, and _runs stays 0.
    EXPECT_THROW(
        destructor([&] { ++_runs; }, [] { throw std::logic_error{ "init" }; }),
        std::logic_error);
    EXPECT_EQ(_runs, 0);
}

TEST(ScopeGuardTest, MoveTransfersActionAndLeavesSourceHarmless)
{
    int _runs = 0;
    {
        destructor _source{ [&] { ++_runs; } };
        {
            // After the move only _target holds the action, which runs when _target's block ends;
            // _source's later destruction must not run it again.
            destructor _target{ std::move(_source) };
        }
        EXPECT_EQ(_runs, 1);
    }
    EXPECT_EQ(_runs, 1);
}

TEST(ScopeGuardTest, MoveIntoPairAsThreadIdentifiersDo)
{
    int _runs = 0;
    {
        // The guard is built as a temporary and moved into the pair. Destroying the moved-from
        // temporary must not fire the action, so the count stays 0 until the pair dies.
        auto _pair = std::pair<long, destructor>{ 3, destructor{ [&] { ++_runs; } } };
        EXPECT_EQ(_runs, 0);
    }
    EXPECT_EQ(_runs, 1);
}

TEST(ScopeGuardTest, MoveAssignmentRunsReplacedActionOnceAndKeepsTheNewOne)
{
    int _first = 0;
    int _second = 0;
    {
        destructor _target{ [&] { ++_first; } };
        destructor _source{ [&] { ++_second; } };
        // Move assignment runs _target's old action at once (_first becomes 1) and takes over
        // _source's action without running it.
        _target = std::move(_source);
        EXPECT_EQ(_first, 1);
        EXPECT_EQ(_second, 0);
        // A self-move must neither run nor drop the held action: _second is still 0 here and
        // becomes 1 only at scope end.
        _target = std::move(_target);
        EXPECT_EQ(_second, 0);
    }
    EXPECT_EQ(_first, 1);
    EXPECT_EQ(_second, 1);
}

TEST(ScopeGuardTest, EmptyActionIsHarmless)
{
    // Destroying a guard holding an empty std::function must not throw, although calling an empty
    // std::function would throw std::bad_function_call.
    EXPECT_NO_THROW({ destructor _guard{ std::function<void()>{} }; });
}
}  // namespace
