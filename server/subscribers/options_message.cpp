/*
 * Parses a subscriber's options message into SubscriberOptions and formats the reply.
 * OptionsReader walks the text once through core::JsonReader and hands each top-level key to a
 * handler that fills out_. A handler either records its own refusal in error_ or returns false
 * after the JSON reader failed, and read() reports whichever message exists. parse_options_message
 * adds the "bad options: " prefix, and options_ack writes the reply as JSON by hand.
 */
#include "server/subscribers/options_message.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "server/subscribers/subscribe_options.hpp"

namespace vantrel {
namespace {

class OptionsReader {
public:
    OptionsReader(std::string_view text, const OptionLimits& limits) : r_(text), limits_(limits) {}

    Result<SubscriberOptions> read() {
        if (!object()) {
            // A refusal recorded by refuse() wins; otherwise the JSON reader itself failed, and
            // its message is given with the line and column where it stopped.
            if (!error_.empty()) return Error(std::move(error_));
            const auto at = r_.stop_position();
            return Error(fmt::format("{} at line {} column {}", r_.failure(), at.line, at.column));
        }
        return std::move(out_);
    }

private:
    bool refuse(std::string what) {
        error_ = std::move(what);
        return false;
    }

    bool object() {
        if (!r_.value_ahead()) return false;
        if (r_.peek() != '{') return refuse("not an object");
        if (!r_.enter()) return false;
        // Each key owns one bit of `seen`, so a repeat is caught before its value is read:
        // {"type":"options","type":"options"} stops at the second `type` as a duplicate.
        enum : unsigned { kType = 1, kCollections = 2, kDids = 4, kMax = 8 };
        unsigned seen = 0;
        for (bool first = true;;) {
            // The loop ends only on failure or when next_member leaves `first` set, meaning no
            // further member follows; an empty object ends here at once.
            if (!r_.next_member(first)) return false;
            if (first) break;
            std::string_view name;
            if (!r_.key(name)) return false;
            const std::string key(name);
            unsigned bit = 0;
            if (key == "type") bit = kType;
            else if (key == "wantedCollections") bit = kCollections;
            else if (key == "wantedDids") bit = kDids;
            else if (key == "maxMessageBytes") bit = kMax;
            else return refuse("unknown key `" + key + "`");
            if (seen & bit) return refuse("duplicate key `" + key + "`");
            seen |= bit;
            if (!r_.colon() || !r_.value_ahead()) return false;
            bool ok = false;
            switch (bit) {
                case kType: ok = type(); break;
                case kCollections: ok = values("wantedCollections", limits_.max_wanted_collections, out_.collections); break;
                case kDids: ok = values("wantedDids", limits_.max_wanted_dids, out_.dids); break;
                case kMax: ok = max_message_bytes(); break;
            }
            if (!ok) return false;
        }
        // Only white space may follow the closing brace, and the check for `type` comes last, so a
        // malformed message reports that fault rather than the missing key.
        r_.leave();
        r_.skip_ws();
        if (!r_.at_end()) return r_.fail_peek("trailing characters");
        if (!(seen & kType)) return refuse("missing key `type`");
        return true;
    }

    bool type() {
        if (r_.peek() != '"') return refuse("`type` must be \"options\"");
        r_.advance();
        std::string t;
        if (!r_.string(t)) return false;
        if (t != "options") return refuse("unknown type `" + t + "`");
        return true;
    }

    bool values(const char* key, std::uint64_t limit, FilterSet& out) {
        const std::string wrong = std::string("`") + key + "` must be an array of strings";
        if (r_.peek() != '[') return refuse(wrong);
        if (!r_.enter()) return false;
        std::vector<std::string> items;
        std::string text;
        for (bool first = true;;) {
            if (!r_.next_element(first)) return false;
            if (first) break;
            if (r_.peek() != '"') return refuse(wrong);
            r_.advance();
            text.clear();
            if (!r_.string(text)) return false;
            // Values are trimmed as in the query and blank ones dropped, so [" "] yields the same
            // empty set, and so no filter, as [].
            if (const std::string_view v = trim_filter_value(text); !v.empty()) items.emplace_back(v);
        }
        r_.leave();
        out = FilterSet(std::move(items));
        // The limit is checked against the set as built, after blank values were dropped.
        if (out.size() > limit)
            return refuse(fmt::format("{} {} values, at most {}", out.size(), key, limit));
        return true;
    }

    bool max_message_bytes() {
        core::JsonNumber n;
        const char c = r_.peek();
        // '-' is let through to the number parser so that a negative value gets the refusal below
        // rather than a syntax error; fractions and values under the minimum fail the kind or
        // range test.
        if ((c != '-' && (c < '0' || c > '9')) || !r_.number(n) || n.kind != core::JsonNumber::u64 ||
            n.u < kMinMaxMessageBytes) {
            // If the reader failed, the text is malformed and read() reports where; otherwise, as
            // for a quoted "2048", where number() is never called, the value is refused.
            if (!r_.failure().empty()) return false;
            return refuse(fmt::format("`maxMessageBytes` must be an integer of at least {}", kMinMaxMessageBytes));
        }
        out_.max_message_bytes = n.u;
        return true;
    }

    core::JsonReader r_;
    const OptionLimits& limits_;
    SubscriberOptions out_;
    std::string error_;
};

}  // namespace

std::uint64_t SubscriberOptions::filter_bytes() const {
    auto cost = [](const FilterSet& f) {
        std::uint64_t n = 0;
        // Each value costs its bytes plus four for an offset: one collection "a.b" and no DIDs
        // cost 3 + 4 = 7.
        for (std::size_t i = 0; i < f.size(); ++i) n += f[i].size() + sizeof(std::uint32_t);
        return n;
    };
    return cost(collections) + cost(dids);
}

Result<SubscriberOptions> parse_options_message(std::string_view text, const OptionLimits& limits) {
    auto r = OptionsReader(text, limits).read();
    if (!r) return Error("bad options: " + r.error().message());
    return r;
}

std::string options_ack(std::uint64_t seq, const SubscriberOptions& options, std::uint64_t max_message_bytes,
                        std::optional<std::string_view> replay) {
    // Doubled braces are literal in fmt. For seq 1, one collection, no DIDs, 1048576 and replay
    // "complete" the result is
    // {"kind":"options_ack","seq":1,"wantedCollections":1,"wantedDids":0,"maxMessageBytes":1048576,"replay":"complete"}.
    std::string out = fmt::format(R"({{"kind":"options_ack","seq":{},"wantedCollections":{},"wantedDids":{},)"
                                  R"("maxMessageBytes":{})",
                                  seq, options.collections.size(), options.dids.size(), max_message_bytes);
    if (replay) out += fmt::format(R"(,"replay":"{}")", *replay);
    out += '}';
    return out;
}

}  // namespace vantrel
