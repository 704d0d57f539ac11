// SPDX-License-Identifier: MIT
// Exact bytes of the response output, the fallback body included.
#include "api/output.h"
#include "owned.h"
#include "capture_stdout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// Compares exact bytes: format_message through the text it returns, send_error and print_response
// through captured standard output. The expected output is the header followed by either one JSON
// line or the fixed fallback body, which has no newline.
const std::string header = "Content-Type: application/json;charset=utf8\n\n";
const std::string fallback =
    "{  \"apiVersion\": \"1.1\",  \"error\": {    \"code\": 1100,    \"message\": "
    "\"Fatal Internal Error: Failed to generate specific error message \"  }}";

TEST(FormatMessage, IsExactlyAsLongAsItsArguments) {
    // Long enough that a result cut to a modest fixed buffer would differ.
    const std::string long_argument(20000, 'x');
    const text_owner text(format_message("Got %s, max is %u.", long_argument.c_str(), 10240u));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text.get()), "Got " + long_argument + ", max is 10240.");
}

TEST(FormatMessage, FormatsEveryConversionOfTheTemplates) {
    // LLONG_MIN is the longest long long in decimal, 20 characters with its sign.
    const text_owner text(format_message("'%s' %lld outside boundaries; line %d", "duration",
                                         static_cast<long long>(LLONG_MIN), -1));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "'duration' -9223372036854775808 outside boundaries; line -1");
}

TEST(FormatMessage, AnEmptyResultIsAnEmptyText) {
    // An empty result must still be a non-null text, distinct from a failure.
    const text_owner text(format_message("%s", ""));
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "");
}

// The arguments for send_error and the bytes expected after the header.
struct error_case {
    int32_t code;
    const char *message;
    const char *expected_body;
};

class SendError : public testing::TestWithParam<error_case> {};

TEST_P(SendError, WritesTheHeaderAndOneDocumentLine) {
    const error_case &c = GetParam();
    EXPECT_EQ(capture_stdout([&] { send_error(c.code, c.message); }), header + c.expected_body);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, SendError,
    testing::Values(
        error_case{2200, "Unsupported HTTP request type, only POST supported",
                   "{\"apiVersion\": \"1.1\", \"error\": {\"code\": 2200, \"message\": "
                   "\"Unsupported HTTP request type, only POST supported\"}}\n"},
        error_case{-7, "q\"\\/\x01\xc3\xa9",
                   "{\"apiVersion\": \"1.1\", \"error\": {\"code\": -7, \"message\": "
                   "\"q\\\"\\\\/\\u0001\xc3\xa9\"}}\n"},
        error_case{2201, "", "{\"apiVersion\": \"1.1\", \"error\": {\"code\": 2201, \"message\": \"\"}}\n"}));

// A null message and one holding byte ff, which is not valid UTF-8, cannot become JSON strings, so
// the row's own code is lost and the body says 1100.
INSTANTIATE_TEST_SUITE_P(
    Fallback, SendError,
    testing::Values(error_case{2102, nullptr, fallback.c_str()},
                    error_case{2200, "Got \xff, max is 10240.", fallback.c_str()}));

TEST(Fallback, IsTheHeaderAnd137BytesWithoutANewline) {
    const std::string out = capture_stdout([] { print_response(nullptr); });
    // 45 bytes of header and 137 of body.
    EXPECT_EQ(out.size(), 182u);
    EXPECT_EQ(out, header + fallback);
    EXPECT_EQ(fallback.size(), 137u);
}

TEST(Fallback, ReplacesADocumentThatCannotBeSerialised) {
    const json_owner document(json_pack("{s:s}", "method", "stop"));
    ASSERT_TRUE(document);
    std::string out;
    {
        // The document is already built, so only its serialisation runs out of memory.
        const failing_json_allocations no_memory;
        out = capture_stdout([&] { print_response(document.get()); });
    }
    EXPECT_EQ(out, header + fallback);
}

TEST(Fallback, ReplacesAnErrorDocumentThatCannotBeBuilt) {
    std::string out;
    {
        const failing_json_allocations no_memory;
        out = capture_stdout([] { send_error(2201, "Service busy, failed execute 'find'"); });
    }
    EXPECT_EQ(out, header + fallback);
}

TEST(PrintResponse, KeepsMemberOrderAndLeavesTheDocumentToItsOwner) {
    const json_owner document(json_pack("{s:s, s:{}, s:[s]}", "zeta", "1", "alpha", "list", "x"));
    ASSERT_TRUE(document);
    EXPECT_EQ(capture_stdout([&] { print_response(document.get()); }),
              header + "{\"zeta\": \"1\", \"alpha\": {}, \"list\": [\"x\"]}\n");
    // Still 1, so print_response neither kept a reference nor dropped the owner's.
    EXPECT_EQ(document->refcount, 1u);
}

}  // namespace
