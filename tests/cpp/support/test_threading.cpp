// Identifiers are handed out once per process, so every scenario runs in a fresh child.
#include "backtrace_frames.hpp"
#include "fresh_process.hpp"
#include "horalith/environment/env_settings.hpp"
#include "horalith/process/threading.hpp"
#include "horalith/utility/locking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace internal = hrl::threading::internal;
using support_test::expect_in_fresh_process;

namespace
{
// Reads the identifier inside a thread that is joined before returning, so the thread has exited
// and released whatever it releases; -2 remains only if get_id never wrote.
int64_t id_of_new_thread()
{
    int64_t _id = -2;
    std::thread{ [&] { _id = hrl::threading::get_id(); } }.join();
    return _id;
}

// Copies the manager's list of released identifiers, which the scenarios compare to see which
// numbers exited threads gave back.
std::vector<long> available_ids() { return internal::get_manager()->available; }

TEST(ThreadIdTest, NumberedInOrderOfFirstUseAndStable)
{
    expect_in_fresh_process([] {
        // The main thread asks first and gets 0 on both calls. The next thread gets 1 on both
        // calls, and the third gets 2 even though 1 was released, so released numbers are not
        // handed out again.
        const bool _main_first = hrl::threading::get_id() == 0 && hrl::threading::get_id() == 0;
        int64_t    _twice[2]   = { -2, -2 };
        std::thread{ [&] {
            _twice[0] = hrl::threading::get_id();
            _twice[1] = hrl::threading::get_id();
        } }.join();
        const auto _third = id_of_new_thread();
        // {1, 2} shows both exited threads released their numbers, while the living main thread
        // keeps 0.
        return _main_first && _twice[0] == 1 && _twice[1] == 1 && _third == 2 &&
               available_ids() == std::vector<long>{ 1, 2 } && hrl::threading::get_id() == 0;
    });
}

TEST(ThreadIdTest, NeverReusedAfterThousandsOfThreads)
{
    expect_in_fresh_process([] {
        // Once the main thread has taken 0, the n-th new thread must get n for every n up to 3000.
        hrl::threading::get_id();
        constexpr long    kThreads = 3000;
        std::vector<long> _expected;
        for(long _i = 1; _i <= kThreads; ++_i)
        {
            if(id_of_new_thread() != _i) return false;
            _expected.push_back(_i);
        }
        // Each thread is joined before the next starts, so all 3000 numbers appear in release
        // order 1..3000.
        return available_ids() == _expected;
    });
}

TEST(ThreadIdTest, ConcurrentFirstCallsGetDistinctIdentifiers)
{
    expect_in_fresh_process([] {
        constexpr int             kThreads = 64;
        std::vector<int64_t>      _ids(kThreads, -2);
        std::vector<std::thread>  _threads;
        for(int _i = 0; _i < kThreads; ++_i)
            _threads.emplace_back([&_ids, _i] { _ids[_i] = hrl::threading::get_id(); });
        for(auto& _thread : _threads)
            _thread.join();
        std::sort(_ids.begin(), _ids.end());
        for(int _i = 0; _i < kThreads; ++_i)
            if(_ids[_i] != _i) return false;
        auto _released = available_ids();
        std::sort(_released.begin(), _released.end());
        // Only 63 numbers are released: the thread holding 0 releases nothing on exit, so the
        // smallest released number is 1.
        return _released.size() == kThreads - 1 && _released.front() == 1;
    });
}

TEST(ThreadIdTest, ExitOfIdentifierZeroReleasesNothing)
{
    expect_in_fresh_process([] {
        // A new thread asks before the main thread here, so it takes 0. Its exit leaves the list
        // empty, and the main thread then gets 1.
        const auto _first = id_of_new_thread();
        return _first == 0 && available_ids().empty() && hrl::threading::get_id() == 1;
    });
}

TEST(ThreadIdTest, NullManagerGivesMinusOneAndHarmlessGuard)
{
    expect_in_fresh_process([] {
        {
            // A null manager yields -1 along with a guard. Destroying that guard at the block's
            // end must release nothing and must not use up identifier 0.
            auto _pair = internal::get_id(nullptr, false);
            if(_pair.first != -1) return false;
        }
        return available_ids().empty() && hrl::threading::get_id() == 0;
    });
}

TEST(ThreadIdTest, ReservedIdentifiersAreNotReleased)
{
    expect_in_fresh_process([] {
        // Reserves 2 before any identifier is handed out. Threads 1, 2 and 3 all exit, but only 1
        // and 3 appear as released.
        internal::get_manager()->reserved.insert(2);
        hrl::threading::get_id();
        id_of_new_thread();
        id_of_new_thread();
        id_of_new_thread();
        return available_ids() == std::vector<long>{ 1, 3 };
    });
}

// Callback state lives at file scope: callbacks are plain function pointers.
std::vector<std::vector<long>> g_callback_calls;

// Records each call as {is_offset, global counter, offset counter} and always answers true, asking
// for offset numbering.
bool want_offset(bool _is_offset, long _global, long _offset)
{
    g_callback_calls.push_back({ _is_offset, _global, _offset });
    return true;
}

TEST(ThreadIdTest, OffsetModeNumbersDownwardsOnceAnUpwardIdentifierExists)
{
    expect_in_fresh_process([] {
        auto* _manager = internal::get_manager();
        // The callback sits in slot 3, yet the main thread's first call still yields 0 without
        // invoking it, as the empty record confirms.
        _manager->callbacks[3].store(&want_offset);
        const bool _first_is_zero = hrl::threading::get_id() == 0 && g_callback_calls.empty();
        const auto _a             = id_of_new_thread();
        const auto _b             = id_of_new_thread();
        // Each new thread calls the callback with is_offset 0, global counter 1 and an offset
        // counter of 2048, then 2047. The threads get 2047 and 2046, which go into offset and
        // never into available.
        const auto _calls_ok =
            g_callback_calls == std::vector<std::vector<long>>{ { 0, 1, 2048 }, { 0, 1, 2047 } };
        return _first_is_zero && _a == 2047 && _b == 2046 && _calls_ok &&
               _manager->offset == std::vector<long>{ 2047, 2046 } && _manager->available.empty();
    });
}

// Asks for offset numbering whatever it is told.
bool change_after_designation(bool, long, long) { return true; }

TEST(ThreadIdTest, ChangingAnImmutableOffsetThrowsWithCounters)
{
    expect_in_fresh_process([] {
        auto* _manager = internal::get_manager();
        hrl::threading::get_id();
        // Installed only after the main thread took 0 in non-offset mode. The direct call then
        // runs the callback, whose true answer conflicts with the fixed mode and must throw,
        // naming the counters in the message.
        _manager->callbacks[0].store(&change_after_designation);
        try
        {
            internal::get_id(_manager, false);
        } catch(const std::invalid_argument& _error)
        {
            return std::string{ _error.what() } ==
                   "[horalith] callback for threading::get_id() tried to change the offset value "
                   "which was already designated as immutable. global_counter: 1, "
                   "offset_counter: 2048, current offset value: false";
        }
        // Reaching this line means nothing was thrown, which fails the scenario.
        return false;
    });
}

int g_nested_calls = 0;

// Counts its calls and asks for another identifier from inside itself; it returns the mode it was
// given, so the numbering mode stays as it was.
bool ask_again(bool _is_offset, long, long)
{
    ++g_nested_calls;
    if(g_nested_calls < 5) internal::get_id(internal::get_manager(), false);
    return _is_offset;
}

TEST(ThreadIdTest, CallbackAskingForAnIdentifierDoesNotRunCallbacksAgain)
{
    expect_in_fresh_process([] {
        hrl::threading::get_id();
        internal::get_manager()->callbacks[0].store(&ask_again);
        // If the nested request ran callbacks again, ask_again would recurse and g_nested_calls
        // would go past 1.
        const auto _id = id_of_new_thread();
        // The nested request took 1 and the thread itself 2.
        return g_nested_calls == 1 && _id == 2;
    });
}

// Collects what the scenario writes to standard error.
template <typename FuncT>
std::string capture_stderr(FuncT _scenario)
{
    // Points descriptor 2 at an anonymous temporary file, keeping a duplicate of the original so
    // it can be restored afterwards.
    FILE* _file = tmpfile();
    const int _saved = dup(2);
    dup2(fileno(_file), 2);
    _scenario();
    // Flushes stdio's stderr buffer while descriptor 2 still points at the file, so nothing
    // buffered leaks to the real stderr after restoring.
    fflush(stderr);
    dup2(_saved, 2);
    std::string _text;
    // Reads the captured bytes back from the start.
    rewind(_file);
    for(int _c = fgetc(_file); _c != EOF; _c = fgetc(_file))
        _text.push_back(static_cast<char>(_c));
    fclose(_file);
    return _text;
}

size_t count_assignment_headers(const std::string& _text)
{
    // Matches one header per identifier assignment, such as "[zorvik] Backtrace
    // threading::get_id() [id=0] [tid=123]:" followed by a newline.
    static const std::regex _header{ "\\[zorvik\\] Backtrace threading::get_id\\(\\) \\[id=[0-9]+\\] "
                                     "\\[tid=[0-9]+\\]:\n" };
    return std::distance(std::sregex_iterator(_text.begin(), _text.end(), _header),
                         std::sregex_iterator());
}

// The first frame below each header is the assignment itself, not a helper of it.
bool assignment_is_innermost_frame(const std::string& _text)
{
    // After the id=0 header, skips kCallerFrame whole lines. The next line must then name
    // internal::get_id with its exact signature followed by '+', where the frame offset begins.
    static const std::regex _header_then_frame{
        "Backtrace threading::get_id\\(\\) \\[id=0\\] \\[tid=[0-9]+\\]:\n(?:[^\n]*\n){" +
        std::to_string(support_test::kCallerFrame) +
        "}[^\n]*hrl::threading::internal::get_id\\(hrl::threading::internal::thread_id_manager\\*, "
        "bool\\)\\+" };
    return std::regex_search(_text, _header_then_frame);
}

// initial is set before the first reading (null means unset), and later is set afterwards.
// expected_backtraces counts headers, and recorded is what env_settings must report.
struct debug_case
{
    const char* initial;
    const char* later;
    size_t      expected_backtraces;
    const char* recorded;
};

std::ostream& operator<<(std::ostream& _os, const debug_case& _case)
{
    return _os << "first=" << (_case.initial ? _case.initial : "<unset>") << " later=" << _case.later;
}

class DebugSwitchTest : public ::testing::TestWithParam<debug_case>
{};

TEST_P(DebugSwitchTest, BacktracePerAssignmentFixedByFirstReading)
{
    const auto _case = GetParam();
    expect_in_fresh_process([_case] {
        if(_case.initial)
            setenv("ZORVIK_DEBUG_THREADING_GET_ID", _case.initial, 1);
        else
            unsetenv("ZORVIK_DEBUG_THREADING_GET_ID");
        const auto _text = capture_stderr([&] {
            hrl::threading::get_id();
            // The change made after the first reading must have no effect. With initial "1", the
            // main thread and one new thread each print a header (2 in all) despite later "0";
            // with "0" or unset, none appear despite later "1".
            setenv("ZORVIK_DEBUG_THREADING_GET_ID", _case.later, 1);
            id_of_new_thread();
            // The main thread asking again is no new assignment and adds no header.
            hrl::threading::get_id();
        });
        const bool _ids_named = _case.expected_backtraces == 0 ||
                                (_text.find("get_id() [id=0]") != std::string::npos &&
                                 _text.find("get_id() [id=1]") != std::string::npos);
        // When no backtrace is expected, stderr must be entirely empty, and env_settings reports
        // the first reading as "true" or "false".
        return count_assignment_headers(_text) == _case.expected_backtraces && _ids_named &&
               (_case.expected_backtraces > 0 || _text.empty()) &&
               hrl::env_settings::instance()->get("ZORVIK_DEBUG_THREADING_GET_ID") ==
                   _case.recorded;
    });
}

// "yes" reads as true like "1", and unset reads as false like "0".
INSTANTIATE_TEST_SUITE_P(Values, DebugSwitchTest,
                         ::testing::Values(debug_case{ "1", "0", 2, "true" },
                                           debug_case{ "yes", "0", 2, "true" },
                                           debug_case{ nullptr, "1", 0, "false" },
                                           debug_case{ "0", "1", 0, "false" }));

TEST(DebugSwitchTest, BacktraceStartsAtTheAssignment)
{
    // The number of frames to skip depends on the frame layout, so the test is skipped when that
    // layout is unknown.
    if(support_test::kFrameLayoutUnknown) GTEST_SKIP() << support_test::kFrameLayoutUnknown;
    expect_in_fresh_process([] {
        setenv("ZORVIK_DEBUG_THREADING_GET_ID", "1", 1);
        return assignment_is_innermost_frame(capture_stderr([] { hrl::threading::get_id(); }));
    });
}

TEST(SpinLockTest, GuardsConcurrentAppends)
{
    // constinit static gives a mutex that needs no runtime initialisation and outlives every
    // thread using it.
    constinit static hrl::locking::spin_mutex _mutex{};
    std::vector<int>                          _values;
    std::vector<std::thread>                  _threads;
    for(int _t = 0; _t < 8; ++_t)
        _threads.emplace_back([&] {
            for(int _i = 0; _i < 1000; ++_i)
            {
                // Each append is made under the lock; 8 threads × 1000 appends must yield 8000
                // elements with none lost.
                hrl::locking::spin_lock _lk{ _mutex };
                _values.push_back(_i);
            }
        });
    for(auto& _thread : _threads)
        _thread.join();
    EXPECT_EQ(_values.size(), 8000u);
}
}  // namespace
