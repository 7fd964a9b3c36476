/* Counts the calls of the C allocator, in all and for the calls made with a chosen library's
 * code on the stack. Preloaded into a benchmark's interpreter (LD_PRELOAD), it shows whether a
 * path allocates: read the counts before and after running it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

/* These are glibc's own allocator entry points. Calling them directly keeps the wrappers below
   from calling themselves. */
extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* ptr, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum
{
    max_watched = 4,
    max_frames  = 64,
};

/* One library's loaded address range, half-open as [start, end), and the allocator calls made
   while one of its frames was on the stack. */
struct watched_library
{
    uintptr_t    start;
    uintptr_t    end;
    atomic_ulong calls;
};

static atomic_ulong           calls;
static struct watched_library watched[max_watched];
/* Published with release ordering after a slot is filled, so a reader that acquires it sees that
   slot's start and end. */
static atomic_int             watched_count;
/* A per-thread guard: an allocation made inside backtrace() is counted in the total but is not
   traced again, which would recurse. */
static __thread int           in_backtrace;

static int on_stack(const struct watched_library* library, void* const* frames, int count)
{
    for(int i = 0; i < count; ++i)
    {
        uintptr_t pc = (uintptr_t) frames[i];
        if(pc >= library->start && pc < library->end) return 1;
    }
    return 0;
}

static void count_call(void)
{
    atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
    int libraries = atomic_load_explicit(&watched_count, memory_order_acquire);
    if(libraries == 0 || in_backtrace) return;
    /* backtrace() may allocate the first time it runs */
    in_backtrace = 1;
    void* frames[max_frames];
    /* Only the innermost 64 frames are checked, so a library deeper on the stack is not credited. */
    int   count = backtrace(frames, max_frames);
    in_backtrace = 0;
    for(int i = 0; i < libraries; ++i)
        if(on_stack(&watched[i], frames, count))
            atomic_fetch_add_explicit(&watched[i].calls, 1, memory_order_relaxed);
}

/* This is a dl_iterate_phdr callback. It skips objects whose dlpi_addr differs from the recorded
   start and sets end to the furthest PT_LOAD end. For example, 0x7f0000000000 with a segment at
   0x1000 of size 0x500 gives 0x7f0000001500. Returning 1 stops the walk. */
static int find_segments(struct dl_phdr_info* info, size_t size, void* data)
{
    (void) size;
    struct watched_library* library = data;
    if(info->dlpi_addr != library->start) return 0;
    uintptr_t end = 0;
    for(int i = 0; i < info->dlpi_phnum; ++i)
    {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if(segment->p_type != PT_LOAD) continue;
        uintptr_t segment_end = info->dlpi_addr + segment->p_vaddr + segment->p_memsz;
        if(segment_end > end) end = segment_end;
    }
    library->end = end;
    return 1;
}

unsigned long malloc_count(void) { return atomic_load_explicit(&calls, memory_order_relaxed); }

/* Watches the library that holds `address`; returns its index, or -1. */
int malloc_count_watch(const void* address)
{
    Dl_info info;
    int     index = atomic_load(&watched_count);
    /* Fails when all four slots are taken or when the address lies in no loaded object. */
    if(index == max_watched || !dladdr(address, &info)) return -1;
    watched[index].start = (uintptr_t) info.dli_fbase;
    /* A zero result means no object matched, and the slot stays unpublished. */
    if(!dl_iterate_phdr(find_segments, &watched[index])) return -1;
    atomic_store_explicit(&watched_count, index + 1, memory_order_release);
    return index;
}

unsigned long malloc_count_watched(int index)
{
    /* Any index not yet handed out by the watch call reads as zero. */
    if(index < 0 || index >= atomic_load(&watched_count)) return 0;
    return atomic_load_explicit(&watched[index].calls, memory_order_relaxed);
}

void* malloc(size_t size)
{
    count_call();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    count_call();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size)
{
    count_call();
    return __libc_realloc(ptr, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    count_call();
    return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size)
{
    count_call();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    count_call();
    void* ptr = __libc_memalign(alignment, size);
    /* On failure this reports ENOMEM and leaves *out untouched. */
    if(!ptr) return ENOMEM;
    *out = ptr;
    return 0;
}
