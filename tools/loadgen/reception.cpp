/*
 * Takes each whole message through acknowledgement handling, options checks, counting, optional
 * decompression, sequence tracking, JSON verification and latency, in that order, leaving early
 * once a stage has nothing more to do. on_read must run before the messages its bytes complete,
 * since their latency and sequence times use the times it records; begin sets the origin of the
 * sequence times. start_measuring and stop_measuring open and close the window for counts and
 * latency. finish copies the totals into the report and closes both output files.
 */
#include "tools/loadgen/reception.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "core/decode.hpp"
#include "core/encode.hpp"
#include "tools/loadgen/usage.hpp"

namespace vantrel::loadgen {

using namespace wsclient;

Reception::Reception(const Settings& settings, std::optional<MessageDecompressor> decompressor,
                     std::uint64_t subscribers, ErrorTally& errors, const OptionsPlan* plan)
    : settings_(settings),
      decompressor_(std::move(decompressor)),
      errors_(errors),
      plan_(plan),
      sequences_(settings.sequence_file.empty() ? 0 : subscribers) {}

Reception::~Reception() {
    // finish sets events_out_ to null after closing it, so the file is never closed twice.
    if (events_out_ != nullptr) std::fclose(events_out_);
}

std::optional<Error> Reception::open_events_file() {
    if (settings_.events_file.empty()) return std::nullopt;
    events_out_ = std::fopen(settings_.events_file.c_str(), "w");
    if (events_out_ == nullptr) return Error("cannot write '" + settings_.events_file + "': " + std::strerror(errno));
    return std::nullopt;
}

void Reception::on_upgraded(std::size_t index) {
    // index must be below the subscriber count given to the constructor.
    if (tracking()) sequences_[index].upgraded_us = monotonic_us() - start_us_;
}

void Reception::on_read() {
    // The wall clock is compared against time_us for latency; the monotonic one serves only
    // sequence times.
    receive_time_us_ = wall_clock_us();
    if (tracking()) receive_monotonic_us_ = monotonic_us();
}

void Reception::start_measuring(std::int64_t window_start_us) {
    measuring_ = true;
    stamp_start_us_ = window_start_us;
}

void Reception::stop_measuring(std::int64_t window_end_us) {
    measuring_ = false;
    stamp_end_us_ = window_end_us;
}

void Reception::record_latency(std::string_view json) {
    std::int64_t sent_us;
    if (!find_time_us(json, sent_us)) {
        ++no_time_us_;
        return;
    }
    const std::int64_t delay = receive_time_us_ - sent_us;
    // A negative delay, possible when the clocks differ, is recorded as zero.
    latency_.record(delay > 0 ? static_cast<std::uint64_t>(delay) : 0);
}

namespace {

constexpr std::string_view ack_start = R"({"kind":"options_ack")";

// The unsigned integer after `key` in `text`, when it is there whole.
std::optional<std::uint64_t> find_uint(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + key.size();
    const std::size_t digits = i;
    std::uint64_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && v < UINT64_MAX / 10) v = v * 10 + (text[i++] - '0');
    // No digits, or digits running to the end of the text, give nullopt: the number may be cut
    // short. Example: `"seq":12}` gives 12.
    if (i == digits || i == text.size()) return std::nullopt;
    return v;
}

// The did of an event's text: its first member.
std::optional<std::string_view> event_did(std::string_view json) {
    static constexpr std::string_view key = R"({"did":")";
    // Only text beginning exactly with the did member is accepted; the did ends at the next quote.
    if (json.substr(0, key.size()) != key) return std::nullopt;
    const auto end = json.find('"', key.size());
    if (end == std::string_view::npos) return std::nullopt;
    return json.substr(key.size(), end - key.size());
}

}  // namespace

bool Reception::take_ack(Connection& c, std::string_view body) {
    // Every text message starting like an acknowledgement returns true, even a malformed one, so
    // it is never counted as an event.
    if (c.message_opcode != Opcode::text || body.substr(0, ack_start.size()) != ack_start) return false;
    const auto seq = find_uint(body, R"("seq":)");
    if (!seq) {
        errors_.note("options: an acknowledgement without seq");
    } else if (*seq != std::uint64_t{c.options_acked} + 1 || *seq > c.options_sent) {
        errors_.note("options: acknowledgement " + std::to_string(*seq) + " where " +
                     std::to_string(c.options_acked + 1) + " was due");
    } else {
        c.options_acked = static_cast<std::uint32_t>(*seq);
        ++acks_;
        if (measuring_) {
            // seq 1 answers the first message, sent after the upgrade, so only later ones are
            // changes.
            if (*seq > 1) ++changes_in_window_;
            const std::int64_t took = monotonic_us() - c.options_sent_us;
            ack_latency_.record(took > 0 ? static_cast<std::uint64_t>(took) : 0);
        }
    }
    return true;
}

void Reception::check_options(const Connection& c, std::size_t index, std::string_view body) {
    // Any event before the first acknowledgement is an error, binary ones too.
    if (c.options_acked == 0) {
        errors_.note("options: an event before the first acknowledgement");
        return;
    }
    if (c.message_opcode != Opcode::text || !plan_->filters_dids()) return;
    const auto did = event_did(body);
    if (!did) {
        errors_.note("options: an event whose did was not found");
    } else if (!plan_->wants(index, c.options_acked - 1, *did)) {
        errors_.note("options: an event of an account the subscriber's options do not name");
    }
}

void Reception::on_close(std::optional<std::string_view> payload) {
    CloseReason reason;
    if (!payload) {
        closes_.note("(split across reads)");
    } else if (!parse_close_payload(*payload, reason)) {
        closes_.note("(invalid close payload)");
    } else {
        closes_.note(reason.code == 0 ? std::string("(no status)")
                                      : std::to_string(reason.code) + (reason.reason.empty() ? "" : " ") +
                                            std::string(reason.reason));
    }
}

void Reception::on_message(Connection& c, std::size_t index, std::string_view body) {
    // Acknowledgements return before received_, so stop_after_messages counts events only.
    if (plan_) {
        if (take_ack(c, body)) return;
        check_options(c, index, body);
    }
    if (c.mismatch) {
        errors_.note(c.compressed ? "text message on a compressed subscription"
                                  : "binary message on an uncompressed subscription");
    }
    ++received_;
    if (c.message_opcode == Opcode::text) {
        if (events_out_ != nullptr && index == 0) record_event(body);
        std::int64_t t;
        const bool in_window = stamp_start_us_ != INT64_MAX && find_time_us(body, t);
        // Both bounds stay INT64_MAX until the window opens; after start_measuring every stamp
        // from the start counts until stop_measuring sets the end.
        if (in_window && t >= stamp_start_us_ && t < stamp_end_us_) ++stamped_;
    }
    if (!measuring_ && !tracking()) return;
    if (measuring_) {
        ++messages_;
        bytes_ += c.message_size;
    }

    std::string_view json;
    if (c.message_opcode == Opcode::binary) {
        // Without the whole payload or a decompressor, a compressed message is counted but gives
        // no latency or sequence check.
        if (!c.keep_full || !decompressor_) return;
        auto r = decompressor_->decompress(body, decompressed_);
        if (!r) {
            errors_.note("decompress: " + r.error().message());
            return;
        }
        // decompressed_ is reused, so json stays valid only until the next decompression.
        json = decompressed_;
    } else {
        json = body;
    }
    // Sequences are tracked outside the window too, from the upgrade to the end.
    if (tracking()) track_sequence(index, json);
    if (!measuring_) return;
    if (settings_.verify_json) {
        auto event = vantrel::core::decode_event(json);
        if (!event) {
            errors_.note("verify: " + event.error().message());
            return;
        }
        // The re-encoded event must match the received text byte for byte.
        if (vantrel::core::encode_event_json(*event) != json) {
            errors_.note("verify: the JSON text is not the exact form of the event it holds");
            return;
        }
    }
    record_latency(json);
}

void Reception::record_event(std::string_view json) {
    // The did is the event's first member; a quote inside it would be escaped.
    static constexpr std::string_view key = "\"did\":\"";
    std::int64_t t;
    const auto at = json.find(key);
    // Messages without a did or a time_us write no line; each line is the time and the did.
    if (at == std::string_view::npos || !find_time_us(json, t)) return;
    const auto begin = at + key.size();
    const auto end = json.find('"', begin);
    if (end == std::string_view::npos) return;
    std::fprintf(events_out_, "%lld %.*s\n", static_cast<long long>(t), static_cast<int>(end - begin),
                 json.data() + begin);
}

void Reception::track_sequence(std::size_t index, std::string_view json) {
    Sequence& s = sequences_[index];
    std::int64_t t;
    if (!find_time_us(json, t)) {
        ++s.without_time_us;
        return;
    }
    if (s.messages == 0) {
        s.first_time_us = t;
    } else if (t <= s.last_time_us) {
        // A time equal to the previous one also counts as out of order.
        ++s.out_of_order;
    }
    s.last_time_us = t;
    s.sum_time_us += static_cast<std::uint64_t>(t);
    ++s.messages;
    s.last_message_us = receive_monotonic_us_ - start_us_;
    // live_us is set once, at the first message whose age by the wall clock is within
    // live_within_ms; example: 500 ms allows a message 300 ms old.
    if (s.live_us < 0 && receive_time_us_ - t <= static_cast<std::int64_t>(settings_.live_within_ms * 1000)) {
        s.live_us = s.last_message_us;
    }
}

std::optional<Error> Reception::write_sequence_file() const {
    std::ofstream out(settings_.sequence_file, std::ios::trunc);
    out << "# subscriber upgraded_us live_us last_message_us messages without_time_us first_time_us "
           "last_time_us sum_time_us out_of_order\n";
    // One line per subscriber, in index order, even for those never upgraded (their times stay
    // -1).
    for (std::size_t i = 0; i < sequences_.size(); ++i) {
        const Sequence& s = sequences_[i];
        out << i << ' ' << s.upgraded_us << ' ' << s.live_us << ' ' << s.last_message_us << ' ' << s.messages
            << ' ' << s.without_time_us << ' ' << s.first_time_us << ' ' << s.last_time_us << ' '
            << s.sum_time_us << ' ' << s.out_of_order << '\n';
    }
    out.flush();
    if (!out) return Error("cannot write '" + settings_.sequence_file + "': " + std::strerror(errno));
    return std::nullopt;
}

std::optional<Error> Reception::finish(Report& r) {
    r.stamped_in_window = stamped_;
    r.messages = messages_;
    r.bytes = bytes_;
    r.latency_p50_us = latency_.percentile(0.50);
    r.latency_p99_us = latency_.percentile(0.99);
    r.latency_max_us = latency_.max();
    r.latency_samples = latency_.count();
    r.messages_without_time_us = no_time_us_;
    r.close_reasons = closes_.kinds();
    r.options_acked = acks_;
    r.changes_in_window = changes_in_window_;
    r.ack_p50_us = ack_latency_.percentile(0.50);
    r.ack_p99_us = ack_latency_.percentile(0.99);
    r.ack_max_us = ack_latency_.max();
    if (events_out_ != nullptr) {
        const bool failed = std::fclose(events_out_) != 0;
        events_out_ = nullptr;
        // A failure here returns before the sequence file is written.
        if (failed) return Error("cannot write '" + settings_.events_file + "': " + std::strerror(errno));
    }
    if (tracking()) {
        if (auto e = write_sequence_file()) return e;
    }
    return std::nullopt;
}

}  // namespace vantrel::loadgen
