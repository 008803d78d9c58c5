// Subscription: what vantrel-tail does with the frames of one connection. It puts messages
// together, decompresses them, prints each event as one line through Output and counts it in
// Tally, and notes a close frame, --count reached or a failure, for the read loop to act on.
//
// What a caller must know:
// - Output and Tally outlive the connections: the count, the payload bytes and the position
//   go on over reconnections.
// - Output's position is the greatest time_us among the lines that reached standard output,
//   that is, written before a flush that succeeded (and not below the position it started
//   from); it is what --resume may save, nothing newer. The greatest, not the last: after a
//   step back of the translator's clock ([1000, 2000, 1500]), resuming after the last (1501)
//   would print 2000 and 1500 again, resuming after the greatest (2001) prints nothing twice.
// - With need_time_us, an event without a top-level integer time_us is a failure before it is
//   printed: a line whose position cannot be kept is never shown.
// - With expect_ack (the tail sent an options message), the first message must be its
//   acknowledgement, which is kept, never printed nor counted; an event before it, or a
//   second acknowledgement, is a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tail/options.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/frame_reader.hpp"

namespace vantrel::tail {

// Writes to standard output; a reader that went away (EPIPE) ends the program quietly.
class Output {
public:
    // `position`: where an earlier run stopped, when there is one.
    explicit Output(bool quiet, std::optional<std::int64_t> position = std::nullopt)
        : quiet_(quiet), written_(position), flushed_(position) {}

    // One line; `time_us` is the event's position, when it is kept.
    bool line(std::string_view text, std::optional<std::int64_t> time_us);
    bool flush();
    std::optional<std::int64_t> greatest_flushed_time_us() const { return flushed_; }

    // Set when standard output could not be written; `broken_pipe` when its reader is gone.
    bool error = false;
    bool broken_pipe = false;

private:
    bool failed();

    bool quiet_;
    std::optional<std::int64_t> written_;
    std::optional<std::int64_t> flushed_;
};

// What every connection so far delivered.
struct Tally {
    std::uint64_t events = 0;
    std::uint64_t payload_bytes = 0;
    std::uint64_t upgrades = 0;  // connections that got past the handshake
};

// Collects messages from the frame reader (its handler) and handles each complete one.
class Subscription {
public:
    // `count`: done once the tally reaches it (0: no limit). `decompressor`: null for a
    // subscription without compression.
    Subscription(std::uint64_t count, Output& out, Tally& tally, wsclient::MessageDecompressor* decompressor,
                 bool need_time_us, bool expect_ack = false)
        : count_(count),
          out_(out),
          tally_(tally),
          decompressor_(decompressor),
          need_time_us_(need_time_us),
          expect_ack_(expect_ack) {}

    void on_frame(const wsclient::FrameHeader& h);
    void on_payload(std::string_view chunk);
    void on_frame_end();

    bool stopped() const { return failed_ || closed_ || done_; }
    bool failed() const { return failed_; }
    bool closed() const { return closed_; }
    bool done() const { return done_; }
    const std::string& failure() const { return failure_; }
    std::uint16_t close_code() const { return close_code_; }
    const std::string& close_reason() const { return close_reason_; }
    // The acknowledgement of the options, once it came (with expect_ack).
    const std::optional<OptionsAck>& ack() const { return ack_; }
    bool awaiting_ack() const { return expect_ack_ && !ack_; }

private:
    void deliver();
    bool take_ack();
    void fail(std::string why);

    std::uint64_t count_;
    Output& out_;
    Tally& tally_;
    wsclient::MessageDecompressor* decompressor_;
    bool need_time_us_;
    bool expect_ack_;
    std::optional<OptionsAck> ack_;
    wsclient::FrameHeader frame_;
    wsclient::Opcode message_opcode_ = wsclient::Opcode::text;
    std::string message_;
    std::string control_;
    std::string json_;
    bool failed_ = false;
    bool closed_ = false;
    bool done_ = false;
    std::string failure_;
    std::uint16_t close_code_ = 0;
    std::string close_reason_;
};

}  // namespace vantrel::tail
