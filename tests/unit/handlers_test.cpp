// SPDX-License-Identifier: MIT
// What the black-box cases cannot reach in the method handlers: the
// context copied rather than borrowed, and documents that cannot be built,
// against a fake device service that counts its calls.
#include "methods/handlers.h"
#include "owned.h"
#include "capture_stdout.h"
#include "vorlune.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Checks the method handlers against fake device functions that return 0 and count their calls in
// globals, which the fixture clears before each test. Memory failures are confined to an inner
// scope around the call under test, so the checks and dumps after it run with the normal
// allocator.
int find_calls = 0;
int stop_calls = 0;

}  // namespace

extern "C" int32_t com_quembra_Vorlune_Find(int32_t /*duration*/) {
    ++find_calls;
    return 0;
}

extern "C" int32_t com_quembra_Vorlune_Stop(void) {
    ++stop_calls;
    return 0;
}

namespace {

// A failed dump gives an empty string, which matches none of the expected documents.
std::string dump(const json_t *document) {
    const text_owner text(json_dumps(document, 0));
    return text ? text.get() : "";
}

class Handlers : public testing::Test {
protected:
    void SetUp() override { find_calls = stop_calls = 0; }
    message_slot message;
    // Stays -1 unless a call writes it, so a test can tell that nothing was reported.
    int32_t code = -1;
};

TEST_F(Handlers, TheContextIsACopy) {
    char context[] = "before";
    const method_request request = {nullptr, context, nullptr, 0};
    const json_owner document(get_supported_versions(&request, &message.text, &code));
    ASSERT_TRUE(document);
    // If the document still pointed at this buffer, the dump would show "Xefore".
    context[0] = 'X';
    EXPECT_EQ(dump(document.get()),
              "{\"method\": \"getSupportedVersions\", \"data\": {\"apiVersions\": [\"1.1\"]}, "
              "\"context\": \"before\"}");
    EXPECT_EQ(find_calls + stop_calls, 0);
}

TEST_F(Handlers, ADocumentThatCannotBeBuiltIsReportedAndTheCallNotRepeated) {
    const method_request request = {nullptr, "ctx", nullptr, 7};
    json_t *document;
    {
        const failing_json_allocations no_memory;
        document = handle_find(&request, &message.text, &code);
    }
    EXPECT_EQ(document, nullptr);
    EXPECT_EQ(code, 1100);
    EXPECT_STREQ(message.text, "Internal error creating response for 'find'");
    // The device was called once even though the reply was lost; a retry would make this 2.
    EXPECT_EQ(find_calls, 1);
    EXPECT_EQ(stop_calls, 0);
}

TEST_F(Handlers, GetSupportedVersionsReportsAFailedBuild) {
    const method_request request = {nullptr, nullptr, nullptr, 0};
    json_t *document;
    {
        const failing_json_allocations no_memory;
        document = get_supported_versions(&request, &message.text, &code);
    }
    EXPECT_EQ(document, nullptr);
    EXPECT_EQ(code, 1100);
    EXPECT_STREQ(message.text, "Internal error creating response for 'getSupportedVersions'");
}

TEST_F(Handlers, AContextThatCannotBeCopiedIsLeftOutUnreported) {
    size_t needed_without_context;
    {
        // SIZE_MAX is out of reach, so this run just counts, and frees do not lower the count. If
        // it came to 12, the second run would be allowed 12 and its 13th allocation would fail.
        const failing_json_allocations counting(SIZE_MAX);
        const json_owner document(build_method_response("stop", nullptr, &message.text, &code));
        ASSERT_TRUE(document);
        needed_without_context = counting.made();
    }
    // Enough memory for the document, none left for the context's copy.
    json_t *document;
    {
        const failing_json_allocations no_memory(needed_without_context);
        document = build_method_response("stop", "lost", &message.text, &code);
    }
    const json_owner owner(document);
    ASSERT_TRUE(owner);
    EXPECT_EQ(dump(document), "{\"apiVersion\": \"1.1\", \"method\": \"stop\", \"data\": {}}");
    EXPECT_EQ(message.text, nullptr);
    EXPECT_EQ(code, -1);
}

}  // namespace
