#include "json_heap.h"

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define VORLUNE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLUNE_ASAN 1
#endif
#endif

#ifdef VORLUNE_ASAN
#include <sanitizer/asan_interface.h>
#endif
#ifdef VORLUNE_HAVE_MEMCHECK_H
#include <valgrind/memcheck.h>
#endif

namespace {

// Enough for a small request (getSupportedVersions takes 2.4 KiB, a find
// with a short context 3.1 KiB), and small enough to share its page with
// the program's other static data: at 4 KiB the variables behind it moved
// to a page of their own, and that page fault cost more wall time than
// the store saved. A long context outgrows it, and the rest comes from
// malloc.
constexpr size_t store_size = 3584;
constexpr size_t alignment = alignof(std::max_align_t);

alignas(alignment) unsigned char store[store_size];
size_t store_top = 0;
size_t store_blocks = 0;
// Whether valgrind's memcheck is tracking the store's blocks.
bool memcheck_watches = false;

// The memory checkers' requests need stack space, which under the stack
// protector would burden every allocation, so they are kept out of line.

// Marks the whole store as not addressable: before its first use, and each
// time it is taken up again from the start. Only memcheck answers its
// request with a non-zero value, which tells it apart from valgrind's other
// tools, where announcing each block would be cost for nothing.
[[gnu::noinline]] void close_store() {
#ifdef VORLUNE_ASAN
    ASAN_POISON_MEMORY_REGION(store, store_size);
#endif
#ifdef VORLUNE_HAVE_MEMCHECK_H
    memcheck_watches = VALGRIND_MAKE_MEM_NOACCESS(store, store_size) != 0;
#endif
}

bool checked() {
#ifdef VORLUNE_ASAN
    return true;
#else
    return memcheck_watches;
#endif
}

[[gnu::noinline]] void announce_block([[maybe_unused]] void *block,
                                      [[maybe_unused]] size_t size) {
#ifdef VORLUNE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
#ifdef VORLUNE_HAVE_MEMCHECK_H
    VALGRIND_MALLOCLIKE_BLOCK(block, size, 0, 0);
#endif
}

[[gnu::noinline]] void retire_block([[maybe_unused]] void *block) {
#ifdef VORLUNE_HAVE_MEMCHECK_H
    VALGRIND_FREELIKE_BLOCK(block, 0);
#endif
}

bool in_store(const void *block) {
    const auto address = reinterpret_cast<uintptr_t>(block);
    const auto start = reinterpret_cast<uintptr_t>(store);
    return address - start < store_size;
}

}  // namespace

void *json_heap_allocate(size_t size) {
    if (size <= store_size) {
        if (store_top == 0) {
            close_store();
        }
        // Under a memory checker each block is followed by a gap that is
        // never handed out, so that a write past a block's end lands on
        // bytes no block owns rather than on its neighbour.
        const size_t gap = checked() ? alignment : 0;
        // A block of no bytes still gets an address of its own.
        const size_t rounded = size == 0 ? alignment : (size + alignment - 1) & ~(alignment - 1);
        const size_t taken = rounded + gap;
        if (taken <= store_size - store_top) {
            void *block = store + store_top;
            store_top += taken;
            ++store_blocks;
            if (checked()) {
                announce_block(block, size);
            }
            return block;
        }
    }
    // malloc(0) may give none, which would read as running out of memory.
    return std::malloc(size != 0 ? size : 1);
}

void json_heap_release(void *block) {
    if (!in_store(block)) {
        std::free(block);
        return;
    }
    if (checked()) {
        retire_block(block);
    }
    // The last block back: the store starts again from the beginning.
    if (--store_blocks == 0) {
        store_top = 0;
    }
}

size_t json_heap_blocks_in_use() { return store_blocks; }
