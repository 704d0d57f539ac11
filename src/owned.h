// SPDX-License-Identifier: MIT
// Owning handles for the C resources the program holds: JSON documents and
// heap strings. Each releases exactly once, when its owner goes out of scope.
#pragma once

#include <jansson.h>

#include <cstdlib>
#include <memory>

struct json_decref_deleter {
    void operator()(json_t *document) const noexcept { json_decref(document); }
};

struct free_deleter {
    void operator()(char *text) const noexcept { std::free(text); }
};

using json_owner = std::unique_ptr<json_t, json_decref_deleter>;
using text_owner = std::unique_ptr<char, free_deleter>;

// A message slot that a callee fills with a heap string through
// `&slot.text`; the slot frees whatever it holds when it goes away.
struct message_slot {
    char *text = nullptr;

    message_slot() = default;
    message_slot(const message_slot &) = delete;
    message_slot &operator=(const message_slot &) = delete;
    ~message_slot() { std::free(text); }
};
