// The load generator's engine: many subscribers on one thread, driven through phases, each
// bounded in time: connect (at Settings::connect_rate, until every subscriber is upgraded or
// refused, or connect_timeout passed), warm-up, measurement, and an optional drain.
//
// Cheapness is the point, so it is one thread around one level-triggered epoll set, with one
// 64 KiB read buffer for the whole process. A connection keeps only its frame-reader state and
// the first bytes of the message in progress (enough to find `time_us`); whole payloads are
// kept only for the messages it must decompress or verify, and only while a message is split
// across reads. Compressed messages are decompressed one in `sample_every` (all of them, and
// every text message parsed in full, with verify_json).
//
// On loopback a good part of TCP's work runs in whichever process makes the system call: each
// read here sends an acknowledgement, and the server's socket may transmit its queued data in
// this process's time. So the cost per message falls with the number of messages per read;
// poll_interval_us trades latency resolution for larger reads, and the report's reads and
// polls show how many system calls the measurement took.
//
// With a sequence file, every subscriber's messages are checked as they arrive (also outside the
// measurement): the synthetic translator's time_us increase strictly, so each subscriber's must
// too; what it received (count, first and last time_us, their sum) lets a script compare it with
// the stream over the same range, so that a missing or repeated event shows. Compressed messages
// are then all decompressed. Each subscriber's line also says when it was upgraded and when it
// first received an event no older than live_within_ms: when a replay caught up with the stream.
//
// At 100,000 subscribers on one server port, the ephemeral ports of one source address run
// out (about 28,000 per source and destination): Settings::source_addresses spreads the
// connections over 127.1.0.1 onwards, each socket bound with IP_BIND_ADDRESS_NO_PORT so that
// the port is still chosen at connect(). The connect phase may cap the handshakes in flight
// (Settings::max_pending), so that an unlimited connect rate measures how fast the server
// accepts and upgrades rather than how many SYNs its backlog drops. The report says how long
// the connect phase took from the first connect() to the last upgrade.
//
// With an events file, subscriber 0 writes the did and time_us of every message it receives
// (uncompressed ones), for the whole run: one unfiltered subscriber so records the stream, and
// a script can count what a filtered crowd should have received over the same times.
//
// Report::stamped_in_window counts the text messages whose time_us lies in the measurement
// window's wall-clock bounds, whenever they arrive before the run ends (Settings::drain gives
// late ones time): against the events of the stream in those bounds, an exact delivery ratio,
// which counting by arrival time is not when the server lags.
//
// With an OptionsPlan (--require-hello), every subscriber asks with requireHello=true and sends
// its first options message as soon as it is upgraded; with Settings::change_every, each then
// sends the next one every change_every seconds from the end of the connect phase until the
// measurement ends, the subscribers' turns spread evenly over the period. A change that comes
// due before the previous message was acknowledged waits for that acknowledgement (and is
// counted as deferred), so that a subscriber never has two messages in flight. Acknowledgements
// are not events: they are counted apart, with the time from sending a message to its
// acknowledgement, and checked (in sequence, before any event); with accounts in the plan, an
// event of an account the subscriber's current options do not name is an error.
//
// What a caller must know: setting stop_requested (from a signal handler) ends the current
// phase early and the report covers what was measured; at the end of the connect phase one
// progress line goes to standard error unless Settings::json is set.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/error.hpp"
#include "tools/loadgen/options_plan.hpp"
#include "tools/loadgen/report.hpp"
#include "tools/loadgen/targets.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/url.hpp"

namespace vantrel::loadgen {

struct Settings {
    std::string url = "ws://127.0.0.1:6008";
    std::uint64_t subscribers = 0;
    double compress_fraction = 0;
    std::string dids_file;
    std::vector<std::string> collections;
    double connect_rate = 2000;
    double connect_timeout = 60;
    double warmup = 0;
    double duration = 10;
    std::string dict;
    bool verify_json = false;
    bool json = false;
    long server_pid = 0;  // 0: do not watch the server's CPU
    std::int64_t poll_interval_us = 0;
    std::optional<std::int64_t> cursor;  // cursor=T on every subscription (microseconds)
    std::string sequence_file;           // empty: no per-subscriber sequence check
    double live_within_ms = 1000;        // a message this fresh means its subscriber is live
    std::uint64_t stop_after_messages = 0;  // 0: no limit; else the run ends once this many arrived
    // Source addresses 127.1.0.1 onwards, taken in turn (0: let the kernel choose, 127.0.0.1).
    // One source address reaches one server port from about 28,000 ephemeral ports.
    std::uint32_t source_addresses = 0;
    std::uint64_t max_pending = 0;  // connections started but not yet upgraded or failed; 0: no limit
    std::string events_file;        // empty: none; else subscriber 0's messages, "time_us did" lines
    // Seconds of receiving after the measurement, only to count the messages stamped in its
    // window (Report::stamped_in_window) that were still on their way.
    double drain = 0;
    // With an OptionsPlan: seconds between one subscriber's options messages (0: only the first).
    double change_every = 0;
};

// The first source address: 127.1.0.1; the n-th is this plus n.
constexpr std::uint32_t first_source_address = 0x7F010001;

// Set from a signal handler; the engine looks at it at least every 100 ms.
extern volatile std::sig_atomic_t stop_requested;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "vantrel-loadgen: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

// Opens settings.subscribers connections to `endpoint`; subscriber i asks for
// targets.target(i, compressed), where compressed says whether it is one of the compressed
// share.
// `decompressor` is needed when any subscriber compresses; `plan` (null: none) when subscribers
// send options messages, their targets then asking for requireHello=true. An error only when
// the event loop itself failed; failed connections are counted in the report.
Result<Report> run_engine(const Settings& settings, const wsclient::Endpoint& endpoint,
                          std::string host_header, const Targets& targets,
                          std::optional<wsclient::MessageDecompressor> decompressor, const OptionsPlan* plan = nullptr);

}  // namespace vantrel::loadgen
