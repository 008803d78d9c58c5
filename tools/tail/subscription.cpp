/*
 * Implements the frame reader's handler. The reader calls on_frame, then on_payload for each
 * chunk, then on_frame_end. Data frames collect in message_ across continuations, while control
 * frames collect in control_. A finished data message goes to deliver, which sets aside the
 * options acknowledgement, takes text or decompressed binary as JSON, pulls out time_us when
 * needed, and counts and prints the event through Output. A failure, a close frame or reaching the
 * count sets a flag that makes the handlers ignore further input.
 */
#include "tools/tail/subscription.hpp"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/core.h>

#include "tools/tail/resume_file.hpp"

namespace vantrel::tail {

using namespace wsclient;

bool Output::line(std::string_view text, std::optional<std::int64_t> time_us) {
    if (!quiet_ &&
        (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF)) {
        return failed();
    }
    // Keeps the greatest time_us, not the latest, and tracks it even when quiet_ suppresses
    // printing.
    if (time_us && (!written_ || *time_us > *written_)) written_ = time_us;
    return true;
}

bool Output::flush() {
    if (std::fflush(stdout) != 0) return failed();
    // Promoted only after fflush succeeded, so the saved position never runs ahead of bytes that
    // actually left the process.
    flushed_ = written_;
    return true;
}

bool Output::failed() {
    error = true;
    broken_pipe = errno == EPIPE;
    return false;
}

void Subscription::on_frame(const FrameHeader& h) {
    frame_ = h;
    if (stopped()) return;
    if (is_control(h.opcode)) {
        // Control frames may arrive between fragments of a data message, so they use their own
        // buffer and leave message_ intact.
        control_.clear();
        return;
    }
    if (h.opcode != Opcode::continuation) {
        message_.clear();
        message_opcode_ = h.opcode;
    }
    // Written as a subtraction so it cannot overflow: with a limit of 1000 and 900 bytes buffered,
    // a 200-byte frame fails because 200 > 100.
    if (h.length > max_message_size - message_.size()) {
        fail(fmt::format("message larger than {} bytes", max_message_size));
    }
}

void Subscription::on_payload(std::string_view chunk) {
    if (stopped()) return;
    (is_control(frame_.opcode) ? control_ : message_).append(chunk);
}

void Subscription::on_frame_end() {
    if (stopped()) return;
    if (frame_.opcode == Opcode::close) {
        CloseReason reason;
        if (!parse_close_payload(control_, reason)) {
            fail("invalid close frame payload");
            return;
        }
        close_code_ = reason.code;
        close_reason_ = std::string(reason.reason);
        closed_ = true;
        return;
    }
    if (is_control(frame_.opcode) || !frame_.fin) return;  // ping, pong, or more to come
    deliver();
}

// An acknowledgement is taken (true) or refused (a failure, true); false for an event.
bool Subscription::take_ack() {
    if (!expect_ack_ || message_opcode_ != Opcode::text || !is_options_ack(message_)) return false;
    auto ack = parse_options_ack(message_);
    if (!ack) {
        fail("the server sent a malformed acknowledgement of the options");
    } else if (ack_ || ack->seq != 1) {
        fail(fmt::format("the server acknowledged options message {}, but only one was sent", ack->seq));
    } else {
        ack_ = std::move(ack).value();
    }
    return true;
}

void Subscription::deliver() {
    if (take_ack()) return;
    if (awaiting_ack()) {
        fail("the server sent an event before acknowledging the options");
        return;
    }
    // Counts the message as received, which is the compressed size for binary messages.
    tally_.payload_bytes += message_.size();
    std::string_view json;
    if (message_opcode_ == Opcode::binary) {
        if (!decompressor_) {
            fail("binary message on a subscription without compression");
            return;
        }
        auto r = decompressor_->decompress(message_, json_);
        if (!r) {
            fail("cannot decompress message " + std::to_string(tally_.events + 1) + ": " + r.error().message());
            return;
        }
        json = json_;
    } else {
        if (decompressor_) {
            fail("text message on a compressed subscription");
            return;
        }
        json = message_;
    }
    std::optional<std::int64_t> time_us;
    if (need_time_us_) {
        time_us = event_time_us(json);
        if (!time_us) {
            fail("event " + std::to_string(tally_.events + 1) + " has no integer time_us, so its position cannot be kept");
            return;
        }
    }
    // Counted before the write, and error messages name the next event as events + 1.
    ++tally_.events;
    if (!out_.line(json, time_us)) {
        // A failed write ends the subscription through done_, not failed_; Output's error and
        // broken_pipe flags report the cause.
        done_ = true;
        return;
    }
    if (count_ != 0 && tally_.events >= count_) done_ = true;
}

void Subscription::fail(std::string why) {
    failed_ = true;
    failure_ = std::move(why);
}

}  // namespace vantrel::tail
