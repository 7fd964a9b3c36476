// Native backtraces of the calling thread, demangled, and their coloured printout.
//
// Each level of the chain is kept out of line and adds one to `Offset`, so that the chain's
// own frames are never reported.
#pragma once

#include "horalith/log/color.hpp"
#include "horalith/log/logger.hpp"
#include "horalith/log/project.hpp"
#include "horalith/utility/demangle.hpp"
#include "horalith/utility/locking.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <ostream>
#include <string>
#include <thread>

namespace hrl::backtrace
{
// Each frame's text is cut to bt_max_length - 1 characters plus the terminator.
static constexpr size_t bt_max_length = 1024;

template <size_t Depth>
using raw_frames_t = std::array<std::array<char, bt_max_length>, Depth>;

template <size_t Depth>
using frames_t = std::array<std::string, Depth>;

// The raw frames as backtrace_symbols writes them, innermost first; unfilled frames are empty.
template <size_t Depth, size_t Offset = 1>
[[gnu::noinline]] raw_frames_t<Depth> get_native_backtrace()
{
    // Zeroed so frames that are not filled read as empty strings.
    raw_frames_t<Depth> _frames{};
    void*               _addresses[Depth + Offset] = {};

    // Depth + Offset addresses are asked for so that up to Depth remain after the first Offset are
    // skipped; with Depth 8 and Offset 1, 9 are asked for, and a stack of 5 yields 4 frames.
    const int _sz = ::backtrace(_addresses, static_cast<int>(Depth + Offset));
    const int _n  = _sz - static_cast<int>(Offset);
    if(_n <= 0) return _frames;

    char** _symbols = ::backtrace_symbols(_addresses + Offset, _n);
    if(_symbols == nullptr)
    {
        perror("backtrace_symbols");
        return _frames;
    }
    for(int _i = 0; _i < _n; ++_i)
        snprintf(_frames[_i].data(), bt_max_length, "%s", _symbols[_i]);
    // backtrace_symbols returns one malloc'd block holding all the strings, so one free releases
    // them.
    free(_symbols);
    return _frames;
}

// Each raw frame passed through `Func`.
template <size_t Depth, size_t Offset = 1, typename Func>
[[gnu::noinline]] frames_t<Depth> get_native_backtrace(Func& _func)
{
    frames_t<Depth> _result{};
    auto            _raw = get_native_backtrace<Depth, Offset + 1>();
    for(size_t _i = 0; _i < Depth; ++_i)
        _result[_i] = _func(_raw[_i].data());
    return _result;
}

template <size_t Depth, size_t Offset = 1>
[[gnu::noinline]] frames_t<Depth> get_demangled_native_backtrace()
{
    auto demangle_bt = [](const char* _frame) -> std::string {
        const auto _len = strnlen(_frame, bt_max_length);
        // Empty frames stay empty instead of going through the demangler.
        if(_len == 0 || _len >= bt_max_length) return std::string{};
        return demangle_backtrace(_frame);
    };
    return get_native_backtrace<Depth, Offset + 1>(demangle_bt);
}

template <size_t Depth, size_t Offset = 1>
[[gnu::noinline]] std::ostream& print_demangled_native_backtrace(std::ostream& os,
                                                                 std::string   _prefix,
                                                                 const std::string& _info,
                                                                 const std::string& _indent,
                                                                 bool               _use_lock)
{
    // The shared ostream mutex is recursive and locked only on request, so a caller already
    // holding it can still print.
    locking::auto_lock_t _lk{ locking::type_mutex<std::ostream, project::horalith>(),
                              std::defer_lock };
    if(_use_lock) _lk.lock();

    os << log::push_color_hist(&os, log::color::warning());
    // The header is indented by half of a longer indent: four blanks give two, a single blank
    // gives none.
    if(_indent.length() > 2) os << _indent.substr(0, _indent.length() / 2);
    os << "[" << log::project::name << "] Backtrace";
    if(!_info.empty()) os << " " << _info;
    os << " [tid=" << std::this_thread::get_id() << "]:\n" << std::flush;

    // With Offset 1 the raw capture skips four frames, its own and those of the three calls in
    // this chain, so the first printed frame is the caller of print_demangled_native_backtrace.
    const auto _frames = get_demangled_native_backtrace<Depth, Offset + 1>();

    // A prefix such as "#" becomes "# " so it stays apart from the frame.
    if(!_prefix.empty() && _prefix.back() != ' ' && _prefix.back() != '\t') _prefix += " ";

    for(const auto& _frame : _frames)
    {
        if(_frame.empty()) continue;
        log::stream(os, log::color::source()) << _indent << _prefix << _frame << "\n";
    }
    log::flush(os);
    return os;
}
}  // namespace hrl::backtrace
