// Saves while the process exits: the exit waits for file work in progress, and a save that starts
// once the exit has begun ends, by finishing or by an error, instead of waiting for ever.
#include "fresh_process.hpp"

#include "zorvik/library/coverage/file.hpp"
#include "zorvik/library/coverage/file_work.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
using zorvik::coverage::code_coverage;
using zorvik::coverage::coverage_data_vector_t;
using zorvik::coverage::save_coverage;

// A hang becomes a death by signal, which the expected exit status tells apart.
constexpr unsigned hang_seconds = 20;

std::string saves_folder()
{
    auto _folder = std::filesystem::path{ ::testing::TempDir() } /
                   ("exit-saves-" + std::to_string(::getpid()));
    std::filesystem::create_directories(_folder);
    return _folder.string();
}

std::string g_folder = {};

void save_at_exit()
{
    try
    {
        save_coverage(code_coverage{}, coverage_data_vector_t(3), g_folder + "/at-exit");
        std::fprintf(stderr, "exit save: saved\n");
    } catch(const std::runtime_error& _err)
    {
        std::fprintf(stderr, "exit save: %s\n", _err.what());
    }
    std::filesystem::remove_all(g_folder);
}

TEST(ExitSaves, a_save_from_an_exit_handler_registered_before_the_librarys_ends)
{
    support_test::use_fresh_process_per_death_test();
    EXPECT_EXIT(
        {
            ::alarm(hang_seconds);
            g_folder = saves_folder();
            std::atexit(save_at_exit);
            // the library's own exit handler is registered by its first save
            save_coverage(code_coverage{}, coverage_data_vector_t(3), g_folder + "/first");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "exit save: (saved|Error writing coverage output file: .*at-exit\\.json: .*)\n");
}

TEST(ExitSaves, the_exit_waits_for_file_work_in_progress)
{
    support_test::use_fresh_process_per_death_test();
    EXPECT_EXIT(
        {
            ::alarm(hang_seconds);
            std::atomic<bool> _started{ false };
            std::thread{ [&_started] {
                zorvik::coverage::file_work_in_progress _work{};
                _started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds{ 300 });
                std::fprintf(stderr, "work ended\n");
            } }.detach();
            while(!_started)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "work ended\n");
}
// Three threads take turns at file work so that one is always at it: a fork (and after it the
// exit) still gets its turn, and every thread goes on working after the fork.
constexpr size_t                          working_threads = 3;
std::array<std::atomic<unsigned>, working_threads> g_rounds = {};

void fork_while_work_never_pauses()
{
    for(size_t _i = 0; _i < working_threads; ++_i)
        std::thread{ [_i] {
            std::this_thread::sleep_for(std::chrono::milliseconds{ 7 * _i });
            for(;;)
            {
                zorvik::coverage::file_work_in_progress _work{};
                ++g_rounds[_i];
                std::this_thread::sleep_for(std::chrono::milliseconds{ 20 });
            }
        } }.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds{ 100 });
    pid_t _child = ::fork();
    if(_child == 0)
    {
        zorvik::coverage::file_work_in_progress _work{};
        std::_Exit(0);
    }
    int _status = 0;
    ::waitpid(_child, &_status, 0);
    std::array<unsigned, working_threads> _at_fork{};
    for(size_t _i = 0; _i < working_threads; ++_i)
        _at_fork[_i] = g_rounds[_i];
    for(size_t _i = 0; _i < working_threads; ++_i)
        while(g_rounds[_i] < _at_fork[_i] + 2)
            std::this_thread::sleep_for(std::chrono::milliseconds{ 5 });
    std::fprintf(stderr, "forked (%d), work went on\n", _status);
}

TEST(ExitSaves, a_fork_and_the_exit_get_their_turn_while_work_never_pauses)
{
    support_test::use_fresh_process_per_death_test();
    EXPECT_EXIT(
        {
            ::alarm(hang_seconds);
            fork_while_work_never_pauses();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "forked \\(0\\), work went on\n");
}
}  // namespace
