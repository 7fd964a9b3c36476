// The eight entry points of the loader library, as the stand-in implements them.
#include "call_tree.hpp"
#include "record.hpp"
#include "report.hpp"
#include "settings.hpp"
#include "standin.h"

#include "dl/dl.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
using namespace zorvik::standin;

std::atomic<void (*)(void)> g_pause_callback{ nullptr };
std::atomic<void (*)(void)> g_resume_callback{ nullptr };
std::atomic<void (*)(int)>  g_region_hook{ nullptr };
std::atomic<bool>           g_record_regions{ true };
// Set by zorvik_standin_report_at_exit: the report waits for zorvik_standin_print_report.
std::atomic<int>   g_report_fd{ -1 };
std::atomic<pid_t> g_report_pid{ 0 };
// The file g_report_fd referred to then: a program may close that descriptor and open a file of
// its own at the same number, which must not get the report.
std::atomic<dev_t> g_report_device{ 0 };
std::atomic<ino_t> g_report_inode{ 0 };
std::atomic<bool>  g_report_due{ false };

template <typename FillT>
void add_entry(call_kind _kind, FillT&& _fill)
{
    get_settings();  // read at the runtime's first call, whichever it is
    entry _entry{};
    _entry.kind    = _kind;
    _entry.thread  = this_thread_index();
    _entry.time_ns = now_ns();
    auto&                       _record = get_record();
    std::lock_guard<std::mutex> _guard{ _record.lock() };
    _fill(_entry, _record);
    _record.add(_entry);
}

void add_simple(call_kind _kind, int64_t _number)
{
    add_entry(_kind, [_number](entry& _entry, record&) { _entry.number = _number; });
}

const char* safe_text(const char* _text) { return _text ? _text : ""; }

// The names one after another, each ended by a NUL, so that one reference covers them all.
text_ref store_names(record& _record, const zorvik_annotation_t* _notes, size_t _count)
{
    text_ref _names{ _record.store({}).offset, 0 };  // where the next text goes
    for(size_t i = 0; i < _count; ++i)
    {
        const char* _name = safe_text(_notes[i].name);
        _names.length += _record.store({ _name, std::strlen(_name) + 1 }).length;
    }
    return _names;
}

void copy_annotations(entry& _entry, record& _record, const zorvik_annotation_t* _notes,
                      size_t _count)
{
    if(!_notes) return;
    _entry.has_notes  = true;
    _count            = std::min<size_t>(_count, 6);
    _entry.note_names = store_names(_record, _notes, _count);
    for(size_t i = 0; i < _count; ++i)
    {
        const auto& _note    = _notes[i];
        _entry.note_types[i] = static_cast<uint8_t>(_note.type);
        if(!_note.value) continue;
        if(_note.type == ZORVIK_ANNOTATION_STRING && i == 0)
            _entry.second = _record.store(static_cast<const char*>(_note.value));
        else if(_note.type == ZORVIK_ANNOTATION_INT32 && i > 0)
            _entry.note_ints[i - 1] = *static_cast<const int32_t*>(_note.value);
    }
}

void write_record_file()
{
    const char* _path = std::getenv("ZORVIK_STANDIN_RECORD_FILE");
    if(!_path || !*_path) return;
    if(FILE* _file = std::fopen(_path, "w"))
    {
        std::fputs(get_record().to_json().c_str(), _file);
        std::fclose(_file);
    }
}

bool still_the_report_file(int _fd)
{
    struct stat _now
    {};
    return _fd >= 0 && fstat(_fd, &_now) == 0 && _now.st_dev == g_report_device.load() &&
           _now.st_ino == g_report_inode.load();
}

// The report never changes how the program ends: a write that fails (a reader that has gone,
// a full disk) is dropped, and SIGPIPE, whatever its action, is kept off this thread meanwhile;
// one that the writes raised is taken back before the mask is restored.
void print_report_to_fd(int _fd)
{
    if(!still_the_report_file(_fd)) return;
    sigset_t _pipe_only{}, _previous{}, _pending{};
    sigemptyset(&_pipe_only);
    sigaddset(&_pipe_only, SIGPIPE);
    sigpending(&_pending);
    const bool _was_pending = sigismember(&_pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &_pipe_only, &_previous);
    // A copy, so that closing the stream leaves the caller's descriptor open.
    int   _copy = dup(_fd);
    FILE* _out  = _copy >= 0 ? fdopen(_copy, "w") : nullptr;
    if(_out)
    {
        print_report(_out);
        std::fclose(_out);
    }
    else if(_copy >= 0)
        close(_copy);
    if(!_was_pending)
    {
        const timespec _no_wait{};
        sigtimedwait(&_pipe_only, nullptr, &_no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
}

void add_to_tree(call_kind _kind, const char* _label)
{
    auto&                      _tree = this_thread_tree();
    std::lock_guard<tree_lock> _guard{ _tree.lock() };
    if(_kind == call_kind::push_region)
        _tree.push(safe_text(_label), now_ticks());
    else
        _tree.pop(now_ticks());
}

int region_call(call_kind _kind, const char* _label, zorvik_annotation_t* _notes, size_t _count)
{
    if(!g_record_regions.load(std::memory_order_relaxed)) return 0;
    // First, so that the arguments are read after code of the runtime's own has run.
    if(auto* _hook = g_region_hook.load()) _hook(_kind == call_kind::push_region ? 1 : 0);
    const auto& _settings = get_settings();
    if(_settings.report) add_to_tree(_kind, _label);
    if(!_settings.keep_record) return 0;
    add_entry(_kind, [&](entry& _entry, record& _record) {
        _entry.number = static_cast<int64_t>(_count);
        _entry.first   = _record.store(safe_text(_label));
        _entry.address = reinterpret_cast<uintptr_t>(_label);
        copy_annotations(_entry, _record, _notes, _count);
    });
    return 0;
}

int invoke(std::atomic<void (*)(void)>& _callback, int _on_native_thread)
{
    auto* _fn = _callback.load();
    if(!_fn) return 0;
    if(_on_native_thread)
        std::thread{ _fn }.join();
    else
        _fn();
    return 1;
}
}  // namespace

STANDIN_EXPORT void zorvik_init(const char* _mode, bool _flag, const char* _program)
{
    add_entry(call_kind::init, [&](entry& _entry, record& _record) {
        _entry.number = _flag ? 1 : 0;
        _entry.first  = _record.store(safe_text(_mode));
        _entry.second = _record.store(safe_text(_program));
    });
}

STANDIN_EXPORT void zorvik_init_tooling() { add_simple(call_kind::init_tooling, 0); }

STANDIN_EXPORT void zorvik_finalize()
{
    add_simple(call_kind::finalize, 0);
    if(!get_settings().report) return;
    if(g_report_pid.load() != 0)
        g_report_due.store(true);
    else
        print_report(stderr);
}

STANDIN_EXPORT void zorvik_set_mpi(bool _use) { add_simple(call_kind::set_mpi, _use ? 1 : 0); }

STANDIN_EXPORT void zorvik_set_instrumented(int _mode)
{
    add_simple(call_kind::set_instrumented, _mode);
}

STANDIN_EXPORT void zorvik_external_register_pause_callbacks(void (*_pause)(void),
                                                             void (*_resume)(void))
{
    g_pause_callback.store(_pause);
    g_resume_callback.store(_resume);
    add_simple(call_kind::register_pause_callbacks, (_pause ? 1 : 0) + (_resume ? 2 : 0));
}

STANDIN_EXPORT int zorvik_push_category_region_python(const char* _label,
                                                      zorvik_annotation_t* _notes, size_t _count)
{
    return region_call(call_kind::push_region, _label, _notes, _count);
}

STANDIN_EXPORT int zorvik_pop_category_region_python(const char* _label,
                                                     zorvik_annotation_t* _notes, size_t _count)
{
    return region_call(call_kind::pop_region, _label, _notes, _count);
}

STANDIN_EXPORT size_t zorvik_standin_count(void) { return get_record().size(); }

STANDIN_EXPORT const char* zorvik_standin_json(void)
{
    thread_local std::string _text;
    _text = get_record().to_json();
    return _text.c_str();
}

STANDIN_EXPORT void zorvik_standin_clear(void)
{
    get_record().clear();
    for(auto* _tree : all_trees())
    {
        std::lock_guard<tree_lock> _guard{ _tree->lock() };
        _tree->reset();
    }
}

STANDIN_EXPORT void zorvik_standin_report_at_exit(int _fd)
{
    struct stat _file
    {};
    if(_fd >= 0 && fstat(_fd, &_file) != 0) _fd = -1;
    g_report_device.store(_file.st_dev);
    g_report_inode.store(_file.st_ino);
    g_report_fd.store(_fd);
    g_report_pid.store(getpid());
}

STANDIN_EXPORT void zorvik_standin_print_report(void)
{
    // Forked children inherit the registration; only the process that made it reports.
    if(g_report_pid.load() != getpid()) return;
    if(g_report_due.exchange(false)) print_report_to_fd(g_report_fd.load());
    write_record_file();
}

STANDIN_EXPORT void zorvik_standin_on_region(void (*_hook)(int)) { g_region_hook.store(_hook); }

STANDIN_EXPORT void zorvik_standin_record_regions(int _on) { g_record_regions.store(_on != 0); }

STANDIN_EXPORT int zorvik_standin_pause(int _on_native_thread)
{
    return invoke(g_pause_callback, _on_native_thread);
}

STANDIN_EXPORT int zorvik_standin_resume(int _on_native_thread)
{
    return invoke(g_resume_callback, _on_native_thread);
}
