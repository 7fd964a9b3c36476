// State of the module that the runtime's pause and resume callbacks share with the profiler.
#pragma once

#include <atomic>

// Set and cleared by the runtime, possibly from a thread without the interpreter lock.
extern std::atomic<bool> g_library_paused;
