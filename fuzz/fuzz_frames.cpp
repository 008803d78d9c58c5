// Fuzzes FrameSplitter: one stream, cut into pieces in several ways.
//
// Input: a first byte k, then k % 16 bytes of chunk schedule, then the stream. The stream is
// fed whole, one byte at a time, and in pieces whose sizes cycle through the schedule (a 0
// feeds an empty piece; a schedule of zeros alone is skipped); after each feed every complete
// frame is taken out. Every chunking must give the same bodies and the same end: a clean
// finish, "early eof", or the oversized-length error, which, once seen, keeps coming back
// however much more is fed; and all of them must match the stream read straight through.
// The bodies with their length prefixes must rebuild the stream's beginning, and buffered()
// must always be what was fed less what was taken out. Each body then goes through
// decode_event, as it does in the translator link.
#include "core/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.hpp"

namespace {

using vantrel::core::FrameSplitter;
using vantrel::core::MAX_FRAME_BYTES;

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "invariant broken: %s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(),
                 int(b.size()), b.data());
    std::abort();
}

struct Outcome {
    std::vector<std::string> bodies;
    std::string end;  // "ok", or the error text
    bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in pieces of the given sizes (cycled; empty = the whole stream at once),
// taking frames out after every feed.
Outcome split(std::string_view stream, const std::vector<std::size_t>& sizes) {
    FrameSplitter splitter;
    Outcome out;
    std::size_t fed = 0;
    std::size_t taken = 0;
    std::optional<std::string> error;
    for (std::size_t i = 0; fed < stream.size() || (sizes.empty() && i == 0); ++i) {
        const std::size_t n = sizes.empty() ? stream.size() : sizes[i % sizes.size()];
        const std::string_view piece = stream.substr(fed, n);
        splitter.feed(piece);
        fed += piece.size();
        for (;;) {
            auto r = splitter.next();
            if (!r) {
                if (error && r.error().message() != *error)
                    fail("oversized error changed", *error, r.error().message());
                error = r.error().message();
                break;
            }
            if (error) fail("a frame after the oversized error");
            if (!*r) break;
            const std::string& body = **r;
            if (body.size() > MAX_FRAME_BYTES) fail("body above MAX_FRAME_BYTES");
            taken += 4 + body.size();
            out.bodies.push_back(body);
        }
        if (splitter.buffered() != fed - taken) fail("buffered() is not fed minus taken");
    }
    const auto end = splitter.finish();
    if (error) {
        if (end || end.error().message() != *error) fail("finish() forgot the oversized error");
        out.end = *error;
    } else {
        out.end = end ? "ok" : end.error().message();
    }
    return out;
}

// What the stream holds, read straight through.
Outcome expected(std::string_view stream) {
    Outcome out;
    for (;;) {
        if (stream.size() < 4) {
            out.end = "ok";
            return out;
        }
        const auto length = vantrel::core::decode_frame_length(
            reinterpret_cast<const unsigned char*>(stream.data()));
        if (length > MAX_FRAME_BYTES) {
            out.end = "frame " + std::to_string(length) + " bytes exceeds MAX_FRAME_BYTES=4194304";
            return out;
        }
        if (stream.size() - 4 < length) {
            out.end = "early eof";
            return out;
        }
        out.bodies.emplace_back(stream.substr(4, length));
        stream.remove_prefix(4 + length);
    }
}

std::string describe(const Outcome& o) {
    std::string s = std::to_string(o.bodies.size()) + " bodies, end " + o.end;
    for (const auto& b : o.bodies) s += " [" + std::to_string(b.size()) + "]";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t k = data[0] % 16;
    if (size < 1 + k) return 0;
    std::vector<std::size_t> schedule(data + 1, data + 1 + k);
    const std::string_view stream(reinterpret_cast<const char*>(data + 1 + k), size - 1 - k);

    const Outcome whole = split(stream, {});
    const Outcome want = expected(stream);
    if (!(whole == want))
        fail("single feed differs from the stream", describe(whole), describe(want));
    const Outcome bytes = split(stream, {1});
    if (!(bytes == whole)) fail("one-byte feeds differ", describe(bytes), describe(whole));
    // A schedule of zeros alone would never move on.
    if (std::any_of(schedule.begin(), schedule.end(), [](std::size_t n) { return n > 0; })) {
        const Outcome chunked = split(stream, schedule);
        if (!(chunked == whole)) fail("scheduled feeds differ", describe(chunked), describe(whole));
    }

    std::string rebuilt;
    for (const auto& body : whole.bodies) {
        const auto n = static_cast<std::uint32_t>(body.size());
        const char prefix[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        rebuilt.append(prefix, 4);
        rebuilt += body;
    }
    if (stream.substr(0, rebuilt.size()) != rebuilt) fail("bodies do not rebuild the stream");

    for (const auto& body : whole.bodies) {
        auto decoded = vantrel::core::decode_event(body);
        if (!decoded && decoded.error().message().empty()) fail("decode error without text", body);
    }
    return 0;
}
