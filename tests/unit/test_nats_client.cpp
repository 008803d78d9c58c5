// The NATS client's error texts: one sentence in the server's words, without the place in the
// client's source where the error was noticed and without saying a thing twice.
#include "server/nats/client.hpp"

#include <gtest/gtest.h>

namespace vantrel::nats {
namespace {

struct ErrorCase {
    std::string_view status_text;
    std::string_view detail;
    bool no_responders;
    std::string_view text;
};

const ErrorCase error_cases[] = {
    // The detail repeats the status after the client's source location.
    {"No server available for connection", "(conn.c:2088): No server available for connection", false,
     "No server available for connection"},
    {"Timeout", "(js.c:1234): timeout", false, "Timeout"},
    // The detail says more: it alone, without the location.
    {"Not found", "(js.c:512): stream not found", false, "stream not found"},
    {"Error", "(jsm.c:87): stream name already in use with a different configuration", false,
     "Error: stream name already in use with a different configuration"},
    // Without a detail, or with one that has no location.
    {"Connection Closed", "", false, "Connection Closed"},
    {"Not found", "stream not found", false, "stream not found"},
    // Parentheses that are no location are kept.
    {"Error", "(maybe) a server's words", false, "Error: (maybe) a server's words"},
    {"Error", "(conn.c:line): x", false, "Error: (conn.c:line): x"},
    // Nobody serves the stream's requests: the server runs without JetStream.
    {"No responders available for request", "(js.c:60): No responders available for request", true,
     kNoJetStreamText},
    {"No responders available for request", "", true, kNoJetStreamText},
};

TEST(NatsErrorText, OneSentenceWithoutSourceLocation) {
    for (const auto& c : error_cases) {
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(error_text(c.status_text, c.detail, c.no_responders), c.text);
    }
}

TEST(NatsErrorText, FromTheClientStatus) {
    // A call the client refuses records its detail on this thread.
    natsOptions* opts = nullptr;
    ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
    const natsStatus refused = natsOptions_SetTimeout(opts, -1);
    natsOptions_Destroy(opts);
    ASSERT_EQ(refused, NATS_INVALID_ARG);
    const std::string text = error_text(refused);
    EXPECT_TRUE(text.starts_with(natsStatus_GetText(refused))) << text;
    EXPECT_EQ(text.find(".c:"), std::string::npos) << text;
    // That detail is not another status's.
    EXPECT_EQ(error_text(NATS_TIMEOUT), natsStatus_GetText(NATS_TIMEOUT));
    EXPECT_EQ(error_text(NATS_NO_RESPONDERS), kNoJetStreamText);
    EXPECT_EQ(kNoJetStreamText, "no response from JetStream: it must be enabled on the NATS server (nats-server -js)");
}

}  // namespace
}  // namespace vantrel::nats
