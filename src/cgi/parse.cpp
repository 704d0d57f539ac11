// Jansson's lexer does not report every allocation failure: when its token
// buffer cannot grow it drops the byte and parses on, so a method name, a
// context or a duration can come back changed. The parser's allocations are
// watched, and a parse during which one failed is known to be incomplete.
#include "cgi/parse.h"

#include <sys/random.h>

#include <cstdint>

#include "json_heap.h"

namespace {

bool allocation_failed = false;

void *watched_malloc(size_t size) {
    void *block = json_heap_allocate(size);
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

json_t *parse_body(const char *text, json_error_t *error, bool *complete) {
    seed_hashing();
    json_set_alloc_funcs(watched_malloc, json_heap_release);
    allocation_failed = false;
    json_t *document = json_loads(text, 0, error);
    json_set_alloc_funcs(json_heap_allocate, json_heap_release);
    *complete = !allocation_failed;
    return document;
}
