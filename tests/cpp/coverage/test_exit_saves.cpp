// Saves while the process exits: the exit waits for file work in progress, and a save that starts
// once the exit has begun ends, by finishing or by an error, instead of waiting for ever.
#include "fresh_process.hpp"

#include "zorvik/library/coverage/file.hpp"
#include "zorvik/library/coverage/file_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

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
}  // namespace
