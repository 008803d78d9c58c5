// Reception: what the load generator makes of each whole message an upgraded connection
// received. While measuring, it counts the message and its payload bytes and takes its latency
// (its `time_us` against the wall clock at the read that completed it); compressed messages are
// decompressed one in `sample_every` for that (all of them, and every text message parsed in
// full, with verify_json). At any time it counts the text messages stamped inside the
// measurement window, and with a sequence file checks each subscriber's messages as they
// arrive; with an events file, subscriber 0's messages are written there. With an options plan,
// acknowledgements are taken apart from events (see engine.hpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "tools/loadgen/connection.hpp"
#include "tools/loadgen/engine.hpp"
#include "tools/loadgen/report.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/measure.hpp"

namespace vantrel::loadgen {

class Reception {
public:
    Reception(const Settings& settings, std::optional<wsclient::MessageDecompressor> decompressor,
              std::uint64_t subscribers, ErrorTally& errors, const OptionsPlan* plan = nullptr);
    ~Reception();
    Reception(const Reception&) = delete;
    Reception& operator=(const Reception&) = delete;

    // Opens the events file, when there is one.
    std::optional<Error> open_events_file();
    // When the run began (monotonic microseconds): the sequence check's times start there.
    void begin(std::int64_t start_us) { start_us_ = start_us; }

    // Whether the whole payload of the message that begins now is kept.
    bool keep_binary() {
        return settings_.verify_json || tracking() || (binary_seen_++ % sample_every) == 0;
    }
    bool keep_text() const { return settings_.verify_json; }

    void on_upgraded(std::size_t index);
    // A read's bytes are about to be handed over: the time they arrived.
    void on_read();
    void on_message(Connection& c, std::size_t index, std::string_view body);
    // A close frame from the server: its payload, or nullopt when it was split across reads.
    void on_close(std::optional<std::string_view> payload);

    // Messages are counted and their latency taken between these two.
    void start_measuring(std::int64_t window_start_us);
    void stop_measuring(std::int64_t window_end_us);

    // Messages received since each upgrade, for stop_after_messages.
    std::uint64_t received() const { return received_; }

    // What it measured goes into `r`; then the events file is closed and the sequence file
    // written: the error, if one of them could not be written.
    std::optional<Error> finish(Report& r);

private:
    // One compressed message in this many is decompressed (without --verify-json): enough
    // latency samples at any useful rate, for about 1% of the decompression work a client
    // would do.
    static constexpr std::uint64_t sample_every = 100;

    // What one subscriber received, for the sequence check; times are microseconds since the
    // run began, -1 until they happen.
    struct Sequence {
        std::int64_t upgraded_us = -1;
        std::int64_t live_us = -1;          // first message at most live_within_ms old
        std::int64_t last_message_us = -1;
        std::uint64_t messages = 0;         // with a time_us
        std::uint64_t without_time_us = 0;
        std::int64_t first_time_us = -1;
        std::int64_t last_time_us = -1;
        std::uint64_t sum_time_us = 0;      // modulo 2^64
        std::uint64_t out_of_order = 0;     // time_us not above the one before
    };

    bool tracking() const { return !sequences_.empty(); }
    // The acknowledgement in `body` (true), or false when `body` is an event.
    bool take_ack(Connection& c, std::string_view body);
    // Checks an event against the connection's options: after the first acknowledgement, and
    // of an account they name.
    void check_options(const Connection& c, std::size_t index, std::string_view body);
    void record_latency(std::string_view json);
    void track_sequence(std::size_t index, std::string_view json);
    void record_event(std::string_view json);
    std::optional<Error> write_sequence_file() const;

    const Settings& settings_;
    std::optional<wsclient::MessageDecompressor> decompressor_;
    ErrorTally& errors_;
    const OptionsPlan* plan_;
    std::vector<Sequence> sequences_;  // one per subscriber with a sequence file, else none
    std::string decompressed_;
    std::FILE* events_out_ = nullptr;

    bool measuring_ = false;
    std::uint64_t messages_ = 0;  // while measuring
    std::uint64_t bytes_ = 0;
    wsclient::LatencyHistogram latency_;
    std::uint64_t binary_seen_ = 0;
    std::uint64_t no_time_us_ = 0;
    std::int64_t receive_time_us_ = 0;
    std::int64_t receive_monotonic_us_ = 0;  // only kept with a sequence file
    std::int64_t start_us_ = 0;              // monotonic, when the run began
    std::uint64_t received_ = 0;
    // Text messages whose time_us lies in the measurement window, counted until the run ends.
    std::int64_t stamp_start_us_ = INT64_MAX;
    std::int64_t stamp_end_us_ = INT64_MAX;
    std::uint64_t stamped_ = 0;
    // Acknowledgements: all of them, those of changes while measuring, and the time from
    // sending a message to its acknowledgement while measuring.
    ErrorTally closes_;  // the close frames' status and reason
    std::uint64_t acks_ = 0;
    std::uint64_t changes_in_window_ = 0;
    wsclient::LatencyHistogram ack_latency_;
};

}  // namespace vantrel::loadgen
