// SPDX-License-Identifier: MIT
// Jansson's lexer does not report every allocation failure: when its token
// buffer cannot grow it drops the byte and parses on, so a method name, a
// context or a duration can come back changed. The parser's allocations are
// watched, and a parse during which one failed is known to be incomplete.
#include "cgi/parse.h"

#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

namespace {

bool allocation_failed = false;

void *watched_malloc(size_t size) {
    void *block = std::malloc(size);
    if (block == nullptr) {
        allocation_failed = true;
    }
    return block;
}

// Jansson seeds its hash function on first use from /dev/urandom, with an
// open, a read and a close; one getrandom call gives it the same. Should
// that fail, Jansson seeds itself as before.
void seed_hashing() {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed) &&
        seed != 0) {
        json_object_seed(seed);
    }
}

}  // namespace

json_t *parse_body(const char *text, json_error_t *error, bool *out_of_memory) {
    seed_hashing();
    // Set once and left in place: the watcher costs a test and a store per
    // allocation, and only its answer for the parse is looked at.
    json_set_alloc_funcs(watched_malloc, std::free);
    allocation_failed = false;
    json_t *document = json_loads(text, 0, error);
    *out_of_memory = document != nullptr && allocation_failed;
    if (*out_of_memory) {
        json_decref(document);
        return nullptr;
    }
    return document;
}
