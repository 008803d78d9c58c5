// FrameSplitter: the outcomes of reading a stream frame by frame, under every chunking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/frame.hpp"

namespace {

using namespace std::literals;
using vantrel::core::FrameResult;
using vantrel::core::FrameSplitter;
using vantrel::core::MAX_FRAME_BYTES;

std::string length_bytes(std::uint32_t n) {
    return {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
}

std::string frame(const std::string& body) {
    return length_bytes(std::uint32_t(body.size())) + body;
}

using Outcomes = std::vector<std::string>;

// Feeds `stream` in the given piece sizes (cycled), taking out every body as soon as it is
// whole, then ends the stream. Returns the outcomes of reading it frame by frame:
// "body:<text>" per body, then "end" or "error:<message>"; reading stops at the first error.
Outcomes read_stream(const std::string& stream, const std::vector<std::size_t>& pieces) {
    FrameSplitter splitter;
    Outcomes out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
        splitter.feed(std::string_view(stream).substr(at, n));
        at += n;
        for (;;) {
            FrameResult r = splitter.next();
            if (!r) {
                out.push_back("error:" + r.error().message());
                return out;
            }
            if (!*r) break;
            out.push_back("body:" + **r);
        }
    }
    auto end = splitter.finish();
    out.push_back(end ? "end" : "error:" + end.error().message());
    // A clean end leaves nothing behind but part of a length.
    if (end) {
        EXPECT_LT(splitter.buffered(), 4u);
    }
    return out;
}

struct StreamCase {
    const char* name;
    std::string bytes;
    Outcomes outcomes;
};

const StreamCase stream_cases[] = {
    {"one frame", "\x05\x00\x00\x00" "hello"s, {"body:hello", "end"}},
    {"an empty body, then another", frame("") + frame("abc"), {"body:", "body:abc", "end"}},
    {"nothing at all", "", {"end"}},
    {"ends inside a length", frame("a") + "\x05\x00"s, {"body:a", "end"}},
    {"ends inside a body", "\x0a\x00\x00\x00" "hello"s, {"error:early eof"}},
    {"ends right after a length", frame("x") + length_bytes(1), {"body:x", "error:early eof"}},
    {"oversized length, then more bytes", "\x00\x00\x00\x05" "rest of the stream"s,
     {"error:frame 83886080 bytes exceeds MAX_FRAME_BYTES=4194304"}},
    {"one past the limit", frame("ok") + length_bytes(MAX_FRAME_BYTES + 1) + "x",
     {"body:ok", "error:frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"}},
};

TEST(FrameSplitter, OutcomesAreTheSameUnderAnyChunking) {
    for (const auto& c : stream_cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {1, 2, 3, 4, 5, 7}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(read_stream(c.bytes, {piece}), c.outcomes);
        }
        EXPECT_EQ(read_stream(c.bytes, {std::max<std::size_t>(c.bytes.size(), 1)}), c.outcomes);
    }

    const std::vector<std::string> bodies = {"hello", "", std::string(1000, 'x'), "{}", "", "z"};
    std::string stream;
    Outcomes want;
    for (const auto& b : bodies) {
        stream += frame(b);
        want.push_back("body:" + b);
    }
    want.push_back("end");
    std::mt19937_64 rng(42);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> pieces(17);
        for (auto& p : pieces) p = 1 + rng() % 40;
        EXPECT_EQ(read_stream(stream, pieces), want);
    }
}

TEST(FrameSplitter, WaitsForWholeFramesAndTellsHowTheStreamEnded) {
    FrameSplitter s;
    EXPECT_FALSE(s.next().value());  // nothing fed
    EXPECT_TRUE(s.finish());         // an empty stream ends cleanly

    s.feed("\x05\x00"sv);
    EXPECT_FALSE(s.next().value());
    EXPECT_TRUE(s.finish());  // inside the length: still a clean end

    s.feed("\x00\x00" "abc"sv);
    EXPECT_FALSE(s.next().value());
    auto end = s.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "early eof");

    s.feed("de");
    EXPECT_EQ(s.next().value(), "abcde");
    EXPECT_FALSE(s.next().value());
    EXPECT_TRUE(s.finish());
}

// The length alone decides: the error comes before a single body byte has arrived (so nothing
// is waited for or allocated), and whatever the stream brings afterwards is never cut into
// frames.
TEST(FrameSplitter, RefusesOversizedLengthsForGood) {
    const struct {
        std::uint32_t length;
        std::string_view message;
    } cases[] = {
        {0x05000000, "frame 83886080 bytes exceeds MAX_FRAME_BYTES=4194304"},
        {MAX_FRAME_BYTES + 1, "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
        {0xFFFFFFFF, "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FrameSplitter s;
        s.feed(frame("ok") + length_bytes(c.length));
        EXPECT_EQ(s.next().value(), "ok");
        auto r = s.next();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);

        s.feed("rest of the stream" + frame("later"));
        for (int i = 0; i < 2; ++i) {
            auto again = s.next();
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message(), c.message);
        }
        auto end = s.finish();
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().message(), c.message);
    }
}

TEST(FrameSplitter, AcceptsABodyOfExactlyTheLimit) {
    FrameSplitter s;
    s.feed(length_bytes(MAX_FRAME_BYTES));
    s.feed(std::string(MAX_FRAME_BYTES - 1, 'a'));
    EXPECT_FALSE(s.next().value());
    s.feed("b");
    auto body = s.next().value();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), MAX_FRAME_BYTES);
    EXPECT_EQ(body->back(), 'b');
    s.feed(frame("next"));
    EXPECT_EQ(s.next().value(), "next");
    EXPECT_TRUE(s.finish());
}

}  // namespace
