/* A malloc that fails the n-th call on request, for the allocation-failure tests.
 *
 * Preloaded (LD_PRELOAD) into a child interpreter only. It interposes malloc, calloc, realloc
 * and free and hands every call on to the next allocator (glibc's, or the sanitizer's when it
 * is preloaded after this one). It counts only the calls made from code in the objects it is
 * told to watch: the stemming library's shared object, or the extension itself when the library
 * is linked into it with its symbols hidden. The interpreter's own allocations come from
 * elsewhere and never take a number, so "the n-th call" means the n-th allocation of libstemmer.
 *
 * Driven from Python through ctypes:
 *   failmalloc_watch(address)  count calls from the object whose code contains `address`
 *   failmalloc_arm(n)          fail the n-th counted call from now on (1-based); 0 disarms
 *   failmalloc_failed()        1 once the armed call came and was failed (until armed again)
 *   failmalloc_live()          blocks the watched objects allocated that nobody freed yet
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef void* malloc_fn(size_t);
typedef void* calloc_fn(size_t, size_t);
typedef void* realloc_fn(void*, size_t);
typedef void free_fn(void*);

static malloc_fn* next_malloc;
static calloc_fn* next_calloc;
static realloc_fn* next_realloc;
static free_fn* next_free;

/* dlsym allocates while it resolves the allocator; those few blocks come from here and are
 * never given back. */
static _Alignas(max_align_t) char bootstrap[4096];
static size_t bootstrap_used;
static int resolving;

static int from_bootstrap(const void* pointer)
{
    return (const char*)pointer >= bootstrap && (const char*)pointer < bootstrap + sizeof bootstrap;
}

static void* bootstrap_alloc(size_t size)
{
    size = (size + sizeof(max_align_t) - 1) / sizeof(max_align_t) * sizeof(max_align_t);
    if (size > sizeof bootstrap - bootstrap_used) {
        return NULL;
    }
    void* block = bootstrap + bootstrap_used;
    bootstrap_used += size;
    return block;
}

static void resolve(void)
{
    if (next_free != NULL) {
        return;
    }
    resolving = 1;
    next_malloc = (malloc_fn*)dlsym(RTLD_NEXT, "malloc");
    next_calloc = (calloc_fn*)dlsym(RTLD_NEXT, "calloc");
    next_realloc = (realloc_fn*)dlsym(RTLD_NEXT, "realloc");
    next_free = (free_fn*)dlsym(RTLD_NEXT, "free");
    resolving = 0;
}

/* The watched code: executable segments of up to eight objects. */
struct range {
    uintptr_t begin, end;
};
static struct range watched[8];
static int watched_count;

static int in_watched_code(const void* caller)
{
    const uintptr_t address = (uintptr_t)caller;
    for (int index = 0; index < watched_count; ++index) {
        if (address >= watched[index].begin && address < watched[index].end) {
            return 1;
        }
    }
    return 0;
}

static int add_segments_of_object(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    const uintptr_t address = (uintptr_t)data;
    int contains = 0;
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)* header = &info->dlpi_phdr[index];
        const uintptr_t begin = info->dlpi_addr + header->p_vaddr;
        contains |= header->p_type == PT_LOAD && address >= begin && address < begin + header->p_memsz;
    }
    if (!contains) {
        return 0;
    }
    for (int index = 0; index < info->dlpi_phnum && watched_count < 8; ++index) {
        const ElfW(Phdr)* header = &info->dlpi_phdr[index];
        if (header->p_type == PT_LOAD && (header->p_flags & PF_X)) {
            const uintptr_t begin = info->dlpi_addr + header->p_vaddr;
            watched[watched_count++] = (struct range){begin, begin + header->p_memsz};
        }
    }
    return 1;
}

/* Live blocks of the watched objects: an open-addressed set of pointers, with tombstones. */
#define LIVE_SLOTS 16384
#define TOMBSTONE ((void*)1)
static void* live[LIVE_SLOTS];
static long live_count;

static size_t slot_of(const void* pointer)
{
    return ((uintptr_t)pointer >> 4) * 0x9E3779B97F4A7C15ULL >> 50;  // 14 bits: LIVE_SLOTS
}

static void remember(void* pointer)
{
    for (size_t index = slot_of(pointer), probes = 0; probes < LIVE_SLOTS;
         index = (index + 1) % LIVE_SLOTS, ++probes) {
        if (live[index] == NULL || live[index] == TOMBSTONE) {
            live[index] = pointer;
            ++live_count;
            return;
        }
    }
}

static void forget(void* pointer)
{
    if (live_count == 0) {
        return;
    }
    for (size_t index = slot_of(pointer), probes = 0; probes < LIVE_SLOTS && live[index] != NULL;
         index = (index + 1) % LIVE_SLOTS, ++probes) {
        if (live[index] == pointer) {
            live[index] = TOMBSTONE;
            --live_count;
            return;
        }
    }
}

static long armed_at;  // the counted call to fail, 0 when disarmed
static long counted;
static int failed;

/* Takes the call's number; returns 1 when this call is to fail. */
static int should_fail(const void* caller)
{
    if (armed_at == 0 || !in_watched_code(caller)) {
        return 0;
    }
    if (++counted != armed_at) {
        return 0;
    }
    failed = 1;
    errno = ENOMEM;
    return 1;
}

static void* track(void* block, const void* caller)
{
    if (block != NULL && in_watched_code(caller)) {
        remember(block);
    }
    return block;
}

EXPORT void* malloc(size_t size)
{
    if (resolving) {
        return bootstrap_alloc(size);
    }
    resolve();
    const void* caller = __builtin_return_address(0);
    return should_fail(caller) ? NULL : track(next_malloc(size), caller);
}

EXPORT void* calloc(size_t count, size_t size)
{
    if (resolving) {
        return bootstrap_alloc(count * size);  // zero already: static storage, never reused
    }
    resolve();
    const void* caller = __builtin_return_address(0);
    return should_fail(caller) ? NULL : track(next_calloc(count, size), caller);
}

EXPORT void* realloc(void* pointer, size_t size)
{
    if (resolving || from_bootstrap(pointer)) {
        void* block = resolving ? bootstrap_alloc(size) : malloc(size);
        if (block != NULL && pointer != NULL) {
            const size_t available = (size_t)(bootstrap + sizeof bootstrap - (char*)pointer);
            memcpy(block, pointer, size < available ? size : available);
        }
        return block;
    }
    resolve();
    const void* caller = __builtin_return_address(0);
    if (should_fail(caller)) {
        return NULL;  // the old block stays, as realloc leaves it
    }
    void* block = next_realloc(pointer, size);
    if (block != NULL || size == 0) {
        forget(pointer);
    }
    return track(block, caller);
}

EXPORT void free(void* pointer)
{
    if (pointer == NULL || from_bootstrap(pointer)) {
        return;
    }
    resolve();
    forget(pointer);
    next_free(pointer);
}

EXPORT int failmalloc_watch(const void* address)
{
    const int before = watched_count;
    dl_iterate_phdr(add_segments_of_object, (void*)address);
    return watched_count > before ? 0 : -1;
}

EXPORT void failmalloc_arm(long call)
{
    armed_at = call;
    if (call != 0) {
        counted = 0;
        failed = 0;
    }
}

EXPORT int failmalloc_failed(void)
{
    return failed;
}

EXPORT long failmalloc_live(void)
{
    return live_count;
}
