/*
 * Builds each subscriber's request target on demand from pieces fixed once. The constructor
 * appends the collections to the path, percent-encodes and joins each dids line, records each
 * line's count, and prepares the cursor. target() then adds the subscriber's line, its generated
 * values, the cursor and compress, in that order.
 */
#include "tools/loadgen/targets.hpp"

#include <algorithm>
#include <utility>

#include "tools/wsclient/url.hpp"

namespace vantrel::loadgen {

// The do-while makes 0 give "0". Digits come out least significant first and are then reversed: 62
// yields "0" then "1", which becomes "10".
std::string base62(std::uint64_t n) {
    static constexpr char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out;
    do {
        out += digits[n % 62];
        n /= 62;
    } while (n != 0);
    std::reverse(out.begin(), out.end());
    return out;
}

std::vector<std::string> split_did_line(std::string_view line) {
    std::vector<std::string> out;
    for (;;) {
        const auto comma = line.find(',');
        std::string_view piece = line.substr(0, comma);
        // A piece that is empty or only blanks has no non-blank character and is dropped.
        const auto b = piece.find_first_not_of(" \t\r");
        if (b != std::string_view::npos) {
            const auto e = piece.find_last_not_of(" \t\r");
            out.emplace_back(piece.substr(b, e - b + 1));
        }
        if (comma == std::string_view::npos) break;
        // After a trailing comma the remaining line is empty; the next pass drops that empty piece
        // and stops.
        line.remove_prefix(comma + 1);
    }
    return out;
}

Targets::Targets(std::string path, const std::vector<std::string>& collections,
                 const std::vector<std::vector<std::string>>& did_lines, std::uint64_t extra_dids,
                 bool extra_shared, std::optional<std::int64_t> cursor)
    : prefix_(std::move(path)), extra_(extra_dids), shared_(extra_shared) {
    wsclient::append_query_list(prefix_, "wantedCollections", collections);
    dids_.reserve(did_lines.size());
    for (const auto& line : did_lines) {
        std::string joined;
        for (const auto& d : line) {
            if (!joined.empty()) joined += ',';
            joined += wsclient::percent_encode(d);
        }
        dids_.push_back(std::move(joined));
        // The joined string no longer tells how many dids it holds, so max_dids() relies on this
        // count.
        counts_.push_back(static_cast<std::uint32_t>(line.size()));
    }
    if (cursor) {
        // The leading '?' stands for the separator target() puts in its place.
        suffix_ = "?cursor=";
        suffix_ += std::to_string(*cursor);
    }
}

std::uint64_t Targets::max_dids() const {
    // Every subscriber gets all the generated values, so the most is the longest line plus extra_.
    // Lines of 2 and 1 dids with 3 extras give 5.
    const std::uint64_t most = counts_.empty() ? 0 : *std::max_element(counts_.begin(), counts_.end());
    return most + extra_;
}

std::string Targets::target(std::uint64_t subscriber, bool compress) const {
    std::string t = prefix_;
    // Any '?' already present comes from the path's own query or from wantedCollections, so later
    // keys are joined with '&'.
    auto separator = [&t] { t += t.find('?') == std::string::npos ? '?' : '&'; };
    // Subscriber i takes line i mod the number of lines.
    const std::string* line = dids_.empty() ? nullptr : &dids_[subscriber % dids_.size()];
    if ((line && !line->empty()) || extra_ != 0) {
        // Only a capacity hint: about 6 bytes per generated value with its comma, plus slack.
        t.reserve(t.size() + 12 + (line ? line->size() : 0) + extra_ * 6 + 64);
        separator();
        t += "wantedDids=";
        bool first = true;
        if (line && !line->empty()) {
            t += *line;
            first = false;
        }
        // Unshared numbering: subscriber 2 with 3 extras gets numbers 6, 7 and 8.
        const std::uint64_t base = shared_ ? 0 : subscriber * extra_;
        for (std::uint64_t j = 0; j < extra_; ++j) {
            if (!first) t += ',';
            first = false;
            t += base62(base + j);  // only unreserved characters: nothing to encode
        }
    }
    if (!suffix_.empty()) {
        separator();
        // Starting at index 1 drops the placeholder '?' that the constructor put in front.
        t.append(suffix_, 1);
    }
    if (compress) wsclient::append_query(t, "compress", "true");
    return t;
}

}  // namespace vantrel::loadgen
