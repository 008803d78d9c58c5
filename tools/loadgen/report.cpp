/*
 * Formats one Report either as aligned text lines for a person or as a single JSON line, and
 * counts error texts for the report with a cap on distinct kinds. print_report works out the rates
 * and per-message costs once, and both forms use them. ErrorTally collects the total and the
 * per-text counts that a caller copies into Report::errors and Report::error_kinds.
 */
#include "tools/loadgen/report.hpp"

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace vantrel::loadgen {
namespace {

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // The cast matters where char is signed: a byte of 0x80 or above would otherwise be
        // negative and be taken for a control byte.
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

void print_report(const Report& r, bool json) {
    // Every rate is a count times this reciprocal, so a run that stopped before measuring
    // (measured_s 0) reports rates of 0 rather than dividing by zero. Example: 2.5 s gives 0.4,
    // and 1,000 messages give 400/s.
    const double per_s = r.measured_s > 0 ? 1.0 / r.measured_s : 0;
    const double msgs_per_s = static_cast<double>(r.messages) * per_s;
    const double bytes_per_s = static_cast<double>(r.bytes) * per_s;
    // CPU microseconds per message: 0.5 s over 100,000 messages gives 5 us. With no messages it is
    // 0.
    const double cpu_us_per_msg = r.messages ? r.cpu_s * 1e6 / static_cast<double>(r.messages) : 0;
    // A negative server_cpu_s means the server was not watched. The value then stays 0, and
    // neither output form shows it.
    const double server_us_per_msg =
        r.messages && r.server_cpu_s >= 0 ? r.server_cpu_s * 1e6 / static_cast<double>(r.messages) : 0;
    // Counts both ways a connection can end: with a close frame, or by end of stream or reset.
    const std::uint64_t closed = r.close_frames + r.eofs;
    // Upgrades per second of the connect phase. connect_s is 0 when nothing upgraded, and so is
    // the rate.
    const double connects_per_s = r.connect_s > 0 ? static_cast<double>(r.upgraded) / r.connect_s : 0;

    if (json) {
        // Renders a map as the inside of a JSON object, in the map's key order. An empty map gives
        // an empty string, so the format's literal braces print {}.
        auto object = [](const std::map<std::string, std::uint64_t>& m) {
            std::string out;
            for (const auto& [text, count] : m) {
                if (!out.empty()) out += ',';
                out += json_string(text) + ":" + std::to_string(count);
            }
            return out;
        };
        const std::string kinds = object(r.error_kinds);
        // In fmt, {{ and }} print literal braces. The last argument is either empty or the two
        // server members, placed just before the final closing brace. The member names are what
        // the scripts parse, so renaming one breaks them.
        fmt::print(
            "{{\"subscribers\":{},\"compressed_subscribers\":{},\"connected\":{},\"duration_s\":{:.3f},"
            "\"messages\":{},\"bytes\":{},\"msgs_per_s\":{:.1f},\"bytes_per_s\":{:.1f},"
            "\"latency_us\":{{\"p50\":{},\"p99\":{},\"max\":{}}},\"latency_samples\":{},\"messages_without_time_us\":{},"
            "\"closed\":{},\"close_frames\":{},\"close_reasons\":{{{}}},\"eofs\":{},\"refused\":{},\"errors\":{},\"error_kinds\":{{{}}},"
            "\"loadgen_cpu_s\":{:.3f},\"loadgen_cpu_us_per_msg\":{:.3f},\"reads\":{},\"polls\":{},"
            "\"upgraded\":{},\"connect_s\":{:.3f},\"connect_cpu_s\":{:.3f},\"connects_per_s\":{:.1f},\"source_addresses\":{},"
            "\"window_start_us\":{},\"window_end_us\":{},\"loadgen_max_rss_kib\":{},\"stamped_in_window\":{},"
            "\"options\":{{\"sent\":{},\"acked\":{},\"changes_due\":{},\"changes_deferred\":{},\"changes_in_window\":{},"
            "\"ack_us\":{{\"p50\":{},\"p99\":{},\"max\":{}}}}}{}}}\n",
            r.subscribers, r.compressed_subscribers, r.connected_at_start, r.measured_s, r.messages, r.bytes,
            msgs_per_s, bytes_per_s, r.latency_p50_us, r.latency_p99_us, r.latency_max_us, r.latency_samples,
            r.messages_without_time_us, closed, r.close_frames, object(r.close_reasons), r.eofs, r.refused, r.errors, kinds, r.cpu_s,
            cpu_us_per_msg, r.reads, r.polls, r.upgraded, r.connect_s, r.connect_cpu_s, connects_per_s, r.source_addresses,
            r.window_start_us, r.window_end_us, r.max_rss_kib, r.stamped_in_window, r.options_sent, r.options_acked,
            r.changes_due, r.changes_deferred, r.changes_in_window, r.ack_p50_us, r.ack_p99_us, r.ack_max_us,
            r.server_cpu_s < 0 ? std::string()
                               : fmt::format(",\"server_cpu_s\":{:.3f},\"server_cpu_us_per_msg\":{:.3f}",
                                             r.server_cpu_s, server_us_per_msg));
    } else {
        fmt::print("subscribers   {} ({} compressed), {} connected when the measurement began\n",
                   r.subscribers, r.compressed_subscribers, r.connected_at_start);
        // With no source addresses the clause is left out entirely.
        fmt::print("connect       {} upgraded in {:.3f} s ({:.0f}/s){}; {:.3f} s of cpu here\n", r.upgraded,
                   r.connect_s, connects_per_s,
                   r.source_addresses ? fmt::format(", from {} source addresses", r.source_addresses) : "",
                   r.connect_cpu_s);
        fmt::print("measured      {:.3f} s\n", r.measured_s);
        fmt::print("messages      {} ({:.1f}/s)\n", r.messages, msgs_per_s);
        // Payload rate in decimal megabytes (10^6 bytes).
        fmt::print("payload bytes {} ({:.2f} MB/s)\n", r.bytes, bytes_per_s / 1e6);
        fmt::print("in window     {} messages stamped inside the measurement's bounds\n", r.stamped_in_window);
        fmt::print("latency       p50 {} us, p99 {} us, max {} us ({} samples)\n", r.latency_p50_us,
                   r.latency_p99_us, r.latency_max_us, r.latency_samples);
        // The two options lines appear only when the run sent options messages.
        if (r.options_sent != 0) {
            fmt::print("options       {} sent, {} acknowledged; {} changes due, {} of them after waiting for an "
                       "acknowledgement; {} acknowledged while measuring\n",
                       r.options_sent, r.options_acked, r.changes_due, r.changes_deferred, r.changes_in_window);
            fmt::print("acknowledged  p50 {} us, p99 {} us, max {} us after sending\n", r.ack_p50_us, r.ack_p99_us,
                       r.ack_max_us);
        }
        fmt::print("closed        {} ({} close frames, {} without a close frame)\n", closed, r.close_frames, r.eofs);
        // Close reasons and error kinds print one per line, indented, in the map's key order, with
        // the count first.
        for (const auto& [text, count] : r.close_reasons) fmt::print("  {} x {}\n", count, text);
        fmt::print("errors        {} ({} refused)\n", r.errors, r.refused);
        for (const auto& [text, count] : r.error_kinds) fmt::print("  {} x {}\n", count, text);
        // Shown only when some message lacked time_us, so a normal run has no such line.
        if (r.messages_without_time_us != 0) {
            fmt::print("no time_us     {} messages\n", r.messages_without_time_us);
        }
        fmt::print("loadgen cpu   {:.3f} s ({:.3f} us per message; {} reads, {} polls)\n", r.cpu_s, cpu_us_per_msg,
                   r.reads, r.polls);
        fmt::print("loadgen rss   {} KiB at most\n", r.max_rss_kib);
        if (r.server_cpu_s >= 0) {
            fmt::print("server cpu    {:.3f} s ({:.3f} us per message)\n", r.server_cpu_s, server_us_per_msg);
        }
    }
    // Standard output is block-buffered when piped, so flushing here puts the report out before
    // the caller goes on.
    std::fflush(stdout);
}

// The total always grows. A known text raises its own count, and a new text gets its own entry
// while fewer than kMaxKinds are held. Otherwise the text is counted under "(other errors)", whose
// entry is created at the first overflow. With kMaxKinds 16, the map therefore holds at most 17
// entries.
void ErrorTally::note(std::string text) {
    ++count_;
    auto it = kinds_.find(text);
    if (it != kinds_.end()) {
        ++it->second;
    } else if (kinds_.size() < kMaxKinds) {
        kinds_.emplace(std::move(text), 1);
    } else {
        ++kinds_["(other errors)"];
    }
}

}  // namespace vantrel::loadgen
