// Method handlers against a fake device service whose result the test
// chooses and whose calls it counts.
#include "methods/handlers.h"
#include "owned.h"
#include "capture_stdout.h"
#include "vorlune.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace {

int32_t device_result = 0;
int find_calls = 0;
int stop_calls = 0;
int32_t last_duration = -1;

}  // namespace

extern "C" int32_t com_quembra_Vorlune_Find(int32_t duration) {
    ++find_calls;
    last_duration = duration;
    return device_result;
}

extern "C" int32_t com_quembra_Vorlune_Stop(void) {
    ++stop_calls;
    return device_result;
}

namespace {

std::string dump(const json_t *document) {
    const text_owner text(json_dumps(document, 0));
    return text ? text.get() : "";
}

class Handlers : public testing::Test {
protected:
    void SetUp() override {
        device_result = 0;
        find_calls = stop_calls = 0;
        last_duration = -1;
    }
    message_slot message;
    int32_t code = -1;
};

struct service_case {
    int32_t result;
    int32_t code;
    const char *message;
};

class MapServiceResult : public testing::TestWithParam<service_case> {};

TEST_P(MapServiceResult, FillsBothSlots) {
    const service_case &c = GetParam();
    message_slot message;
    int32_t code = 0;
    map_service_result(c.result, "find", &message.text, &code);
    EXPECT_EQ(code, c.code);
    ASSERT_NE(message.text, nullptr);
    EXPECT_STREQ(message.text, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Results, MapServiceResult,
    testing::Values(
        service_case{-16, 2201, "Service busy, failed execute 'find'"},
        service_case{-5, 1100, "Internal error, failed execute 'find': Input/output error"},
        service_case{-15, 1100, "Internal error, failed execute 'find': Block device required"},
        service_case{-17, 1100, "Internal error, failed execute 'find': File exists"},
        service_case{-200, 1100, "Internal error, failed execute 'find': Unknown error 200"},
        service_case{INT32_MIN, 1100,
                     "Internal error, failed execute 'find': Unknown error -2147483648"}));

TEST_F(Handlers, FindPassesTheDurationAndAnswersWithTheContextLast) {
    const method_request request = {nullptr, "ctx", nullptr, 3600};
    const json_owner document(handle_find(&request, &message.text, &code));
    ASSERT_TRUE(document);
    EXPECT_EQ(dump(document.get()),
              "{\"apiVersion\": \"1.1\", \"method\": \"find\", \"data\": {}, \"context\": \"ctx\"}");
    EXPECT_EQ(find_calls, 1);
    EXPECT_EQ(last_duration, 3600);
    EXPECT_EQ(message.text, nullptr);
    EXPECT_EQ(code, -1);
}

TEST_F(Handlers, StopWithoutContextHasNoContextMember) {
    device_result = 12345;
    const method_request request = {nullptr, nullptr, nullptr, 30};
    const json_owner document(handle_stop(&request, &message.text, &code));
    ASSERT_TRUE(document);
    EXPECT_EQ(dump(document.get()), "{\"apiVersion\": \"1.1\", \"method\": \"stop\", \"data\": {}}");
    EXPECT_EQ(stop_calls, 1);
    EXPECT_EQ(find_calls, 0);
}

TEST_F(Handlers, AFailedServiceCallBuildsNothing) {
    device_result = -16;
    const method_request request = {nullptr, "ctx", nullptr, 0};
    EXPECT_EQ(handle_stop(&request, &message.text, &code), nullptr);
    EXPECT_EQ(code, 2201);
    EXPECT_STREQ(message.text, "Service busy, failed execute 'stop'");
    EXPECT_EQ(stop_calls, 1);
}

TEST_F(Handlers, TheContextIsACopy) {
    char context[] = "before";
    const method_request request = {nullptr, context, nullptr, 0};
    const json_owner document(get_supported_versions(&request, &message.text, &code));
    ASSERT_TRUE(document);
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
