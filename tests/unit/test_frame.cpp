// Frames: the splitter under every chunking, and read_frame on a real stream socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "core/frame.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::literals;
using vantrel::core::FrameResult;
using vantrel::core::FrameSplitter;
using vantrel::core::MAX_FRAME_BYTES;
using vantrel::core::read_frame;

std::string length_bytes(std::uint32_t n) {
    return {char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(n >> 24 & 0xFF)};
}

std::string frame(const std::string& body) {
    return length_bytes(std::uint32_t(body.size())) + body;
}

// ---------------------------------------------------------------------------------------------
// FrameSplitter

// Feeds `stream` in the given piece sizes (cycled), taking out every body as soon as it is whole.
std::vector<std::string> split(const std::string& stream, const std::vector<std::size_t>& pieces) {
    FrameSplitter splitter;
    std::vector<std::string> bodies;
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], stream.size() - at);
        splitter.feed(std::string_view(stream).substr(at, n));
        at += n;
        for (;;) {
            FrameResult r = splitter.next();
            if (!r) {
                ADD_FAILURE() << r.error().message();
                return bodies;
            }
            if (!*r) break;
            bodies.push_back(std::move(**r));
        }
    }
    EXPECT_TRUE(splitter.finish());
    EXPECT_EQ(splitter.buffered(), 0u);
    return bodies;
}

TEST(FrameSplitter, YieldsTheSameBodiesUnderAnyChunking) {
    const std::vector<std::string> bodies = {"hello", "", std::string(1000, 'x'), "{}", "", "z"};
    std::string stream;
    for (const auto& b : bodies) stream += frame(b);

    for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4),
                              std::size_t(5), std::size_t(7), std::size_t(64), stream.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(split(stream, {piece}), bodies);
    }
    std::mt19937_64 rng(42);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::size_t> pieces(17);
        for (auto& p : pieces) p = 1 + rng() % 40;
        EXPECT_EQ(split(stream, pieces), bodies);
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

TEST(FrameSplitter, RefusesOversizedLengthsForGood) {
    const struct {
        std::string bytes;
        std::string_view message;
    } cases[] = {
        {"\x00\x00\x00\x05" "abc"s, "frame 83886080 bytes exceeds MAX_FRAME_BYTES=4194304"},
        {length_bytes(MAX_FRAME_BYTES + 1), "frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"},
        {"\xff\xff\xff\xff"s, "frame 4294967295 bytes exceeds MAX_FRAME_BYTES=4194304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        FrameSplitter s;
        s.feed(frame("ok") + c.bytes);
        EXPECT_EQ(s.next().value(), "ok");
        for (int i = 0; i < 2; ++i) {  // the stream is out of step: the error stays
            auto r = s.next();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
        s.feed(frame("later"));
        EXPECT_FALSE(s.next());
        EXPECT_FALSE(s.finish());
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
}

// ---------------------------------------------------------------------------------------------
// read_frame on one end of a connected local stream socket pair

struct Outcome {
    std::vector<FrameResult> results;  // every read_frame outcome, up to the first non-body
    std::string unread;                // what the peer sent that no read_frame consumed
};

// The peer writes `bytes` and closes; frames are read until end of stream or an error, then,
// after an error that stopped reading early, whatever is left on the socket is drained.
Outcome read_all(const std::string& bytes) {
    asio::io_context io;
    asio::local::stream_protocol::socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    Outcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await asio::async_write(writer, asio::buffer(bytes), asio::use_awaitable);
            writer.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                FrameResult r = co_await read_frame(reader);
                const bool more = r && r->has_value();
                out.results.push_back(std::move(r));
                if (!more) break;
            }
            // After a clean end or "early eof" the stream is already at its end.
            const FrameResult& last = out.results.back();
            if (last || last.error().message() == "early eof") co_return;
            char buf[4096];
            for (;;) {
                auto [ec, n] = co_await reader.async_read_some(
                    asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                out.unread.append(buf, n);
                if (ec) break;
            }
        },
        asio::detached);
    io.run();
    return out;
}

// Compact view of the outcomes: "body:<text>", "end" or "error:<message>".
std::vector<std::string> describe(const Outcome& o) {
    std::vector<std::string> d;
    for (const auto& r : o.results) {
        if (!r) d.push_back("error:" + r.error().message());
        else if (!*r) d.push_back("end");
        else d.push_back("body:" + **r);
    }
    return d;
}

using Outcomes = std::vector<std::string>;

TEST(ReadFrame, ReadsFramesUntilACleanEnd) {
    EXPECT_EQ(describe(read_all("\x05\x00\x00\x00" "hello"s)), (Outcomes{"body:hello", "end"}));
    EXPECT_EQ(describe(read_all(frame("") + frame("abc"))), (Outcomes{"body:", "body:abc", "end"}));
    EXPECT_EQ(describe(read_all("")), (Outcomes{"end"}));
    // Closing after 2 of the 4 length bytes is a clean end too.
    EXPECT_EQ(describe(read_all(frame("a") + "\x05\x00"s)), (Outcomes{"body:a", "end"}));
}

TEST(ReadFrame, StreamEndingInsideABodyIsEarlyEof) {
    EXPECT_EQ(describe(read_all("\x0a\x00\x00\x00" "hello"s)), (Outcomes{"error:early eof"}));
    EXPECT_EQ(describe(read_all(frame("x") + length_bytes(1))), (Outcomes{"body:x", "error:early eof"}));
}

TEST(ReadFrame, RefusesOversizedLengthsWithoutReadingTheBody) {
    const Outcome o = read_all("\x00\x00\x00\x05" "rest of the stream"s);
    EXPECT_EQ(describe(o), (Outcomes{"error:frame 83886080 bytes exceeds MAX_FRAME_BYTES=4194304"}));
    EXPECT_EQ(o.unread, "rest of the stream");

    const Outcome over = read_all(length_bytes(MAX_FRAME_BYTES + 1) + "x");
    EXPECT_EQ(describe(over), (Outcomes{"error:frame 4194305 bytes exceeds MAX_FRAME_BYTES=4194304"}));
    EXPECT_EQ(over.unread, "x");
}

TEST(ReadFrame, AcceptsABodyOfExactlyTheLimit) {
    const Outcome o = read_all(frame(std::string(MAX_FRAME_BYTES, 'q')) + frame("next"));
    ASSERT_EQ(o.results.size(), 3u);
    ASSERT_TRUE(o.results[0] && *o.results[0]);
    EXPECT_EQ(o.results[0].value()->size(), MAX_FRAME_BYTES);
    ASSERT_TRUE(o.results[1] && *o.results[1]);
    EXPECT_EQ(*o.results[1].value(), "next");
    ASSERT_TRUE(o.results[2]);
    EXPECT_FALSE(*o.results[2]);
}

}  // namespace
