// Memory for the JSON library. A small request's documents, their texts
// and the serialised answer fit in a few kilobytes and all die with the
// request, so they are carved from one static block, which is taken up
// again from the start once its last piece comes back; what does not fit
// comes from malloc. This spares a request some fifty malloc and free
// calls.
#pragma once

#include <cstddef>

// A block of at least size bytes, aligned for any type, or none when
// memory runs out.
void *json_heap_allocate(size_t size);

// Gives back a block from json_heap_allocate, or from malloc; none is
// ignored.
void json_heap_release(void *block);

// How many blocks of the static store are handed out: 0 between requests.
size_t json_heap_blocks_in_use();
