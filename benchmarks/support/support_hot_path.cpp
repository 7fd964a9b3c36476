// Cost per call of what the profiler calls on its hot path: the thread identifier after the
// thread's first call, and a colour lookup after the first one.
// Usage: support-hot-path [CALLS]
#include "horalith/log/color.hpp"
#include "horalith/process/threading.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
template <typename FuncT>
void report(const char* _name, long _calls, FuncT _func)
{
    uint64_t   _sink  = 0;
    const auto _start = std::chrono::steady_clock::now();
    for(long _i = 0; _i < _calls; ++_i)
    {
        _sink += static_cast<uint64_t>(_func());
        asm volatile("" : "+r"(_sink));
    }
    const std::chrono::duration<double, std::nano> _elapsed =
        std::chrono::steady_clock::now() - _start;
    std::printf("%-28s %12ld calls %8.2f ns/call\n", _name, _calls, _elapsed.count() / _calls);
}
}  // namespace

int main(int argc, char** argv)
{
    const long _calls = (argc > 1) ? std::strtol(argv[1], nullptr, 10) : 100000000L;
    if(_calls <= 0)
    {
        std::fprintf(stderr, "usage: %s [CALLS > 0]\n", argv[0]);
        return 2;
    }
    hrl::threading::get_id();
    hrl::log::color::info();
    report("hrl::threading::get_id", _calls, [] { return hrl::threading::get_id(); });
    report("hrl::log::color::info", _calls, [] { return *hrl::log::color::info(); });
    report("hrl::log::monochrome", _calls, [] { return hrl::log::monochrome(); });
    return 0;
}
