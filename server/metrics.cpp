/*
 * Keeps every metric family in one registry, in the order each was first touched, and turns them
 * into exposition text or a stream of plain values. Each accessor below holds a function-local
 * static family, and C++ builds such a static once even across threads, so each family registers
 * exactly once. Updates touch only the atomics in the family's series, never the registry.
 * render_metrics and for_each_series copy the registry's list under its lock, then read the values
 * without it.
 */
#include "server/metrics.hpp"

#include <array>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace vantrel::metrics {
namespace {

// Picks the word written on the family's TYPE line.
enum class Kind { counter, gauge };

struct Family {
    const char* name;
    const char* help;
    Kind kind;
    // Without a label, counter families still hold one series, with "" as its value.
    const char* label;                 // nullptr for an unlabelled metric
    // Counter families index these by the enum's underlying value, so the order must match the
    // enum's declaration order.
    std::vector<const char*> values;   // label values, in enum order
    Gauge* gauge = nullptr;
    // Points at an array with one Counter per entry of values; stays null for a gauge.
    Counter* counters = nullptr;       // one per label value
};

// Families in order of first use. Registration happens once per family, under the lock;
// rendering copies the list under the same lock and reads values without it.
class Registry {
public:
    void add(const Family* f) {
        std::lock_guard lock(mu_);
        families_.push_back(f);
    }
    // Returns a copy so that rendering can format without holding the lock; the pointers stay
    // valid because each points into a function-local static that lives until the process exits.
    std::vector<const Family*> snapshot() const {
        std::lock_guard lock(mu_);
        return families_;
    }

private:
    mutable std::mutex mu_;
    std::vector<const Family*> families_;
};

// Built on first call, so the registry exists before any family's constructor adds to it, whatever
// order families are first used in.
Registry& registry() {
    static Registry r;
    return r;
}

// A family object that registers itself when its function-local static is first built.
template <std::size_t N>
struct CounterFamily {
    // Declared before family, so it is built first; the constructor then points family.counters at
    // it.
    std::array<Counter, N> series;
    Family family;
    CounterFamily(const char* name, const char* help, const char* label,
                  std::vector<const char*> values)
        : family{name, help, Kind::counter, label, std::move(values)} {
        family.counters = series.data();
        registry().add(&family);
    }
};

// Always registered with a null label and no values, so render_metrics gives it one header and one
// unlabelled line.
struct GaugeFamily {
    Gauge gauge;
    Family family;
    GaugeFamily(const char* name, const char* help) : family{name, help, Kind::gauge, nullptr, {}} {
        family.gauge = &gauge;
        registry().add(&family);
    }
};

// For a gauge named g with help text h, this writes "# HELP g h" and then "# TYPE g gauge", each
// on its own line.
void append_header(std::string& out, const Family& f) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name,
                   f.kind == Kind::counter ? "counter" : "gauge");
}

}  // namespace

// Returns the words used as label values in the families below; a value outside the enumerators
// falls through to "".
const char* to_string(Outcome o) {
    switch (o) {
        case Outcome::opened: return "opened";
        case Outcome::rejected_capacity: return "rejected_capacity";
        case Outcome::rejected_per_ip: return "rejected_per_ip";
        case Outcome::rejected_rate: return "rejected_rate";
    }
    return "";
}

const char* to_string(Reason r) {
    switch (r) {
        case Reason::lagged: return "lagged";
        case Reason::send_error: return "send_error";
        case Reason::upstream_closed: return "upstream_closed";
        case Reason::client_closed: return "client_closed";
        case Reason::protocol_error: return "protocol_error";
    }
    return "";
}

Gauge& subscribers_connected() {
    static GaugeFamily f("vantrel_server_subscribers_connected", "Currently-connected WS subscribers");
    return f.gauge;
}

Gauge& translator_connected() {
    static GaugeFamily f("vantrel_server_translator_connected",
                         "1 if the node's source (the translator, or on an edge the NATS stream) is attached, else 0");
    return f.gauge;
}

Counter& translator_time_steps_back_total() {
    static CounterFamily<1> f("vantrel_server_translator_time_steps_back_total",
                              "Translator events whose time_us is below the one before it", nullptr, {""});
    return f.series[0];
}

Counter& subscribers_total(Outcome o) {
    // The limits' outcomes are listed from their first use, like every series.
    static CounterFamily<4> f("vantrel_server_subscribers_total",
                              "Lifetime count of subscriber connections", "outcome",
                              {"opened", "rejected_capacity", "rejected_per_ip", "rejected_rate"});
    // Outcome::rejected_per_ip has the value 2, so it selects series[2], whose label value is
    // "rejected_per_ip".
    return f.series[static_cast<std::size_t>(o)];
}

Counter& subscriber_dropouts_total(Reason r) {
    static CounterFamily<5> f("vantrel_server_subscriber_dropouts_total",
                              "Subscribers disconnected by reason", "reason",
                              {"lagged", "send_error", "upstream_closed", "client_closed", "protocol_error"});
    return f.series[static_cast<std::size_t>(r)];
}

Counter& events_sent_total(bool compressed) {
    static CounterFamily<2> f("vantrel_server_events_sent_total", "Events sent to subscribers",
                              "compressed", {"false", "true"});
    // The label value "false" is at index 0 and "true" at index 1, so the bool selects by
    // position.
    return f.series[compressed ? 1 : 0];
}

Counter& bytes_sent_total(bool compressed) {
    static CounterFamily<2> f("vantrel_server_bytes_sent_total",
                              "Bytes written to subscribers (post-compression)", "compressed",
                              {"false", "true"});
    return f.series[compressed ? 1 : 0];
}

Gauge& history_events() {
    static GaugeFamily f("vantrel_server_history_events", "Events held in the history store");
    return f.gauge;
}

Gauge& history_bytes() {
    static GaugeFamily f("vantrel_server_history_bytes", "Bytes of the events held in the history store");
    return f.gauge;
}

Gauge& history_oldest_time_us() {
    static GaugeFamily f("vantrel_server_history_oldest_time_us",
                         "time_us of the oldest event in the history store (0 when empty)");
    return f.gauge;
}

Counter& history_write_errors_total() {
    static CounterFamily<1> f("vantrel_server_history_write_errors_total",
                              "Batches of events the history could not store", nullptr, {""});
    return f.series[0];
}

Counter& replays_total(bool complete) {
    static CounterFamily<2> f("vantrel_server_replays_total", "Subscriptions that began with a cursor replay",
                              "outcome", {"complete", "truncated"});
    // This inverts the bool: true selects index 0 ("complete") and false selects index 1
    // ("truncated").
    return f.series[complete ? 0 : 1];
}

Counter& options_total(OptionsOutcome o) {
    static CounterFamily<7> f("vantrel_server_options_total",
                              "Subscriber options messages, accepted or refused by reason", "outcome",
                              {"accepted", "bad_options", "timeout", "too_many_changes", "too_large", "binary",
                               "invalid_utf8"});
    return f.series[static_cast<std::size_t>(o)];
}

Counter& events_skipped_max_message_bytes() {
    static CounterFamily<1> f("vantrel_server_events_skipped_total",
                              "Events a subscriber's filters took but that were not sent to it", "reason",
                              {"max_message_bytes"});
    // Holds one series but still carries a label, so it renders as
    // name{reason="max_message_bytes"} rather than as a bare name.
    return f.series[0];
}

Gauge& nats_connected() {
    static GaugeFamily f("vantrel_server_nats_connected", "Whether a NATS server connection is up (0 or 1)");
    return f.gauge;
}

Counter& nats_published_total() {
    static CounterFamily<1> f("vantrel_server_nats_published_total",
                              "Events stored in the NATS stream by this node", nullptr, {""});
    return f.series[0];
}

Counter& nats_publish_errors_total() {
    static CounterFamily<1> f("vantrel_server_nats_publish_errors_total",
                              "Events this node could not publish to the NATS stream", nullptr, {""});
    return f.series[0];
}

Counter& nats_received_total() {
    static CounterFamily<1> f("vantrel_server_nats_received_total",
                              "Events received from the NATS stream", nullptr, {""});
    return f.series[0];
}

std::string render_metrics() {
    std::string out;
    // Only a starting capacity; the string grows past it as needed.
    out.reserve(1024);
    for (const Family* f : registry().snapshot()) {
        // A gauge is listed from registration on, even at 0, whereas a counter family waits for an
        // increment.
        if (f->gauge) {
            append_header(out, *f);
            fmt::format_to(std::back_inserter(out), "{} {}\n", f->name, f->gauge->get());
            continue;
        }
        bool any = false;
        // If no series in the family was ever incremented, it gets no HELP or TYPE lines at all.
        for (std::size_t i = 0; i < f->values.size(); ++i) any = any || f->counters[i].used();
        if (!any) continue;  // a counter family is listed from its first increment
        append_header(out, *f);
        for (std::size_t i = 0; i < f->values.size(); ++i) {
            const Counter& c = f->counters[i];
            if (!c.used()) continue;
            // Label-less families hold only series 0, written as "name value".
            if (!f->label) {
                fmt::format_to(std::back_inserter(out), "{} {}\n", f->name, c.get());
                continue;
            }
            // The doubled braces are fmt's escapes for literal ones, e.g.
            // vantrel_server_subscribers_total{outcome="opened"} 3.
            fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", f->name, f->label,
                           f->values[i], c.get());
        }
    }
    return out;
}

// Follows the same order and rules as render_metrics; it needs no family-level check, since only
// used counters and all gauges are visited.
void for_each_series(const std::function<void(const SeriesValue&)>& visit) {
    for (const Family* f : registry().snapshot()) {
        if (f->gauge) {
            visit({f->name, nullptr, nullptr, f->gauge->get()});
            continue;
        }
        for (std::size_t i = 0; i < f->values.size(); ++i) {
            const Counter& c = f->counters[i];
            // The unsigned count is converted to SeriesValue's signed field; the label value is
            // passed only when the family has a label.
            if (c.used()) visit({f->name, f->label, f->label ? f->values[i] : nullptr, static_cast<std::int64_t>(c.get())});
        }
    }
}

}  // namespace vantrel::metrics
