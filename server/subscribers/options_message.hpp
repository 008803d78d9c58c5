// The options message a subscriber sends on its open socket (with requireHello=true), and the
// acknowledgement the server writes at the point where the new options take over.
//
//   {"type":"options","wantedCollections":["app.example.feed.post"],"wantedDids":["did:plc:..."],
//    "maxMessageBytes":1048576}
//
// One message describes the whole filter: an absent key means no filter on that dimension,
// as an absent query key does; values are trimmed of white space and empty ones dropped, as
// in the query, and compared exactly. Keys are strict: an unknown key, a repeated one or a
// value of the wrong type refuses the message, so that a misspelt key cannot silently widen a
// stream to everything. A refused message changes nothing.
//
// Pure: text in, options or the exact refusal out (each refusal's text is what the close
// frame's reason says, after "bad options: ").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/subscribers/filters.hpp"

namespace vantrel {

struct OptionLimits {
    std::uint64_t max_wanted_dids = 10000;
    std::uint64_t max_wanted_collections = 100;
};

// The smallest maxMessageBytes a subscriber may ask for.
inline constexpr std::uint64_t kMinMaxMessageBytes = 1024;

struct SubscriberOptions {
    FilterSet collections;  // empty: no filter
    FilterSet dids;
    std::optional<std::uint64_t> max_message_bytes;

    // What the filter values cost, counted against the server's budget: their bytes and an
    // offset each.
    std::uint64_t filter_bytes() const;
};

Result<SubscriberOptions> parse_options_message(std::string_view text, const OptionLimits& limits);

// The acknowledgement of the `seq`-th accepted options message: the counts of distinct
// values, the largest message the server sends, and (for the first one only) the answer to
// the cursor: "complete", "truncated" or "none".
std::string options_ack(std::uint64_t seq, const SubscriberOptions& options, std::uint64_t max_message_bytes,
                        std::optional<std::string_view> replay);

}  // namespace vantrel
