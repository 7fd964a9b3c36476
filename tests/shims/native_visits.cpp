// Loaded by tests with ctypes: runs a callback several times on one new native thread. A ctypes
// callback takes the interpreter lock with a Python thread state of its own and drops both when
// it returns, so each call is a new Python thread on the same system thread.
#include <pthread.h>

namespace
{
using visit_t = void (*)(int);

struct visits
{
    visit_t callback;
    int     count;
};

void* run_visits(void* _arg)
{
    auto* _visits = static_cast<visits*>(_arg);
    for(int _index = 0; _index < _visits->count; ++_index) _visits->callback(_index);
    return nullptr;
}
}  // namespace

// Returns once the thread has ended: 0, or the error of creating or joining it.
extern "C" __attribute__((visibility("default"))) int zorvik_test_native_visits(visit_t _callback, int _count)
{
    visits    _visits{ _callback, _count };
    pthread_t _thread;
    if(int _err = pthread_create(&_thread, nullptr, &run_visits, &_visits)) return _err;
    return pthread_join(_thread, nullptr);
}
