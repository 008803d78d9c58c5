// The six process-wide metrics and their text exposition (format 0.0.4).
//
// Each metric is registered the first time any code touches it and is listed from then on,
// in the order of first use. Updates are single atomic operations; selecting a labelled
// series takes its family's lock only for the lookup. Label values are the fixed words of
// the label's enum, so a family is a small fixed array and never allocates after creation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel::metrics {

class Gauge {
public:
    void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
    void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
    std::int64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

class Counter {
public:
    void inc(std::uint64_t by = 1) {
        value_.fetch_add(by, std::memory_order_relaxed);
        if (!used_.load(std::memory_order_relaxed)) used_.store(true, std::memory_order_relaxed);
    }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
    bool used() const { return used_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> value_{0};
    std::atomic<bool> used_{false};  // a series is listed from its first increment
};

enum class Outcome : std::uint8_t { opened, rejected_capacity, rejected_per_ip, rejected_rate };
// client_closed: the client sent a Close; protocol_error: the server closed a client that
// broke the subscriber protocol.
enum class Reason : std::uint8_t { lagged, send_error, upstream_closed, client_closed, protocol_error };

const char* to_string(Outcome);
const char* to_string(Reason);

// Handles, created and registered on first use.
Gauge& subscribers_connected();
// The translator gauge: 1 while the node's source is attached (the translator link's
// connection; on an edge, the stream source's attachment). /health and /readyz read it.
Gauge& translator_connected();
Counter& subscribers_total(Outcome);
Counter& subscriber_dropouts_total(Reason);
Counter& events_sent_total(bool compressed);
Counter& bytes_sent_total(bool compressed);
// Events from the translator whose time_us is below the one before it; listed from the link's
// first connection.
Counter& translator_time_steps_back_total();

// The history's, registered when the history is opened.
Gauge& history_events();
Gauge& history_bytes();
Gauge& history_oldest_time_us();
Counter& history_write_errors_total();
Counter& replays_total(bool complete);
// Options messages of subscribers that sent requireHello=true: accepted, or refused by reason
// (each refusal ends the connection with the close code in brackets).
enum class OptionsOutcome : std::uint8_t {
    accepted,
    bad_options,       // 4400
    timeout,           // 4408: none within hello_timeout_secs
    too_many_changes,  // 4429
    too_large,         // 1009
    binary,            // 1003
    invalid_utf8,      // 1007
};
Counter& options_total(OptionsOutcome);
// Events a subscriber's filters took but that were not sent: larger than its maxMessageBytes.
Counter& events_skipped_max_message_bytes();
// The NATS stream's, registered when the node is configured with one.
Gauge& nats_connected();
Counter& nats_published_total();
Counter& nats_publish_errors_total();
Counter& nats_received_total();

// The exposition text of everything registered so far.
std::string render_metrics();

// One listed series: its family's name, its label's name and value (nullptr without a label)
// and its value. The strings are static: a series is known by their addresses.
struct SeriesValue {
    const char* name;
    const char* label;
    const char* label_value;
    std::int64_t value;
};
// Calls `visit` for every series render_metrics() lists, in its order, without formatting.
void for_each_series(const std::function<void(const SeriesValue&)>& visit);

}  // namespace vantrel::metrics
