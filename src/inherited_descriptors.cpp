// SPDX-License-Identifier: MIT
#include "inherited_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace {

constexpr int first_inherited = 3;

// getdents64 fills the buffer with entries of this layout, which the
// 64-bit C libraries give struct dirent.
static_assert(offsetof(dirent, d_name) == 19, "struct dirent is not getdents64's entry");

// Kernels before close_range (5.9): the descriptors /proc lists, read with
// getdents64 into a buffer of the stack, so that nothing is allocated.
void close_listed_descriptors() {
    const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    alignas(dirent) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, listing, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent *>(buffer + at);
            at += entry->d_reclen;
            char *end = nullptr;
            const long descriptor = std::strtol(entry->d_name, &end, 10);
            const bool whole_number = end != entry->d_name && *end == '\0';
            if (whole_number && descriptor >= first_inherited && descriptor != listing) {
                close(static_cast<int>(descriptor));
            }
        }
    }
    close(listing);
}

}  // namespace

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first_inherited, ~0U, 0U) == 0) {
        return;
    }
#endif
    close_listed_descriptors();
}
