// One subscriber connection of the load generator, and the handling of its frames.
//
// A connection keeps only its frame-reader state and the first bytes of the message in
// progress (enough to find `time_us`); its whole payload only when the message must be
// decompressed or verified, and only while the message is split across reads. MessageFrames is
// the frame reader's sink: it decides per message what to keep, puts the message together and
// hands each whole one to the Reception, still inside the read that completed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/upgrade_reader.hpp"

namespace vantrel::loadgen {

class Reception;

// Bytes of a text message kept to find `time_us` in it when the message arrives in pieces:
// `time_us` follows `did`, and a did is far shorter than this.
constexpr std::size_t prefix_capacity = 160;

enum class State : std::uint8_t { idle, connecting, sending, reading_head, open, done };

// What happens to the handshake of one connection; dropped once it is upgraded.
struct Handshake {
    std::string request;
    std::size_t sent = 0;
    wsclient::UpgradeReader response;
};

// A frame being written to an upgraded connection (an options message); dropped once written.
struct Outgoing {
    std::string bytes;
    std::size_t sent = 0;
};

struct Connection {
    int fd = -1;
    State state = State::idle;
    bool compressed = false;
    // The frame in progress.
    wsclient::Opcode frame_opcode = wsclient::Opcode::continuation;
    bool frame_fin = false;
    std::uint64_t frame_length = 0;
    // The message in progress.
    wsclient::Opcode message_opcode = wsclient::Opcode::text;
    bool keep_full = false;    // its whole payload is needed (decompression or verification)
    bool keep_prefix = false;  // its first bytes are needed (time_us of a text message)
    bool mismatch = false;     // a text message on a compressed subscription, or the reverse
    std::uint16_t prefix_size = 0;
    std::uint64_t message_size = 0;
    // The options protocol (--require-hello): messages sent and acknowledged so far (message g
    // is acknowledged with seq g + 1), and when the latest one was handed to the socket.
    std::uint32_t options_sent = 0;
    std::uint32_t options_acked = 0;
    bool change_waiting = false;  // a change came due before the latest message was acknowledged
    bool writing = false;         // registered for EPOLLOUT until `outgoing` is written
    std::int64_t options_sent_us = 0;
    wsclient::FrameReader reader;
    std::unique_ptr<Handshake> handshake;
    std::unique_ptr<Outgoing> outgoing;
    std::unique_ptr<std::string> full;
    char prefix[prefix_capacity];
};

// The frame reader's sink for connection `index` during one read.
struct MessageFrames {
    Reception& reception;
    Connection& c;
    std::size_t index;
    std::string_view direct{};  // the whole message when it came in one piece

    void on_frame(const wsclient::FrameHeader& h);
    void on_payload(std::string_view chunk);
    void on_frame_end();
};

}  // namespace vantrel::loadgen
