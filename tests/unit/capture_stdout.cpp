// SPDX-License-Identifier: MIT
#include "capture_stdout.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

// Points descriptor 1 at a temporary file while a callback runs, then reads the file back; it also
// puts Jansson on a malloc that fails after a set number of successes. The allocation counters are
// globals, so a second failing_json_allocations restarts them, and either one's destructor
// restores plain malloc.
std::string capture_stdout(const std::function<void()> &write) {
    std::fflush(stdout);
    std::FILE *file = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    write();
    // Buffered text must reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string bytes;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.append(buffer, n);
    }
    std::fclose(file);
    return bytes;
}

namespace {
size_t allocations_allowed = 0;
size_t allocations_made = 0;

void *limited_malloc(size_t size) {
    if (allocations_made == allocations_allowed) {
        return nullptr;
    }
    ++allocations_made;
    return std::malloc(size);
}
}  // namespace

failing_json_allocations::failing_json_allocations(size_t allowed) {
    allocations_allowed = allowed;
    allocations_made = 0;
    json_set_alloc_funcs(limited_malloc, std::free);
}

failing_json_allocations::~failing_json_allocations() { json_set_alloc_funcs(std::malloc, std::free); }

size_t failing_json_allocations::made() const { return allocations_made; }
