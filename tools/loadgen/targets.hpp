// The request target of each subscriber, built when it connects rather than kept for each of
// them: at 100,000 subscribers with a thousand dids each, the targets alone would take half a
// gigabyte.
//
// A target is the URL's path with, in this order: wantedCollections, wantedDids, cursor,
// compress. wantedDids is always one key (the server refuses a repeated one), its values joined
// with ',', each percent-encoded: subscriber i takes line i mod n of the dids file (a line may
// list several dids, separated by ','), then `extra_dids` generated values. Generated values
// are the shortest base-62 forms of a number ("0".."9", "A".."Z", "a".."z", then two
// characters...): no did has that form, so they never match an event, and short values let a
// thousand of them fit in the server's 8 KiB request head. They are distinct across
// subscribers (subscriber i, value j: number i * extra_dids + j), or with `extra_shared` the
// same for every subscriber (numbers 0 .. extra_dids - 1), the shortest possible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::loadgen {

// The shortest base-62 form of n (digits, then upper case, then lower case letters).
std::string base62(std::uint64_t n);

// The dids of one line of a dids file: split at ',', blanks around each removed, empty ones
// dropped.
std::vector<std::string> split_did_line(std::string_view line);

class Targets {
public:
    // `path` is the URL's target (path and any query of its own); `did_lines` one entry per
    // line of the dids file (empty: no dids file).
    Targets(std::string path, const std::vector<std::string>& collections,
            const std::vector<std::vector<std::string>>& did_lines, std::uint64_t extra_dids,
            bool extra_shared, std::optional<std::int64_t> cursor);

    std::string target(std::uint64_t subscriber, bool compress) const;

    // The most dids any subscriber names.
    std::uint64_t max_dids() const;

private:
    std::string prefix_;             // path and wantedCollections
    std::vector<std::string> dids_;  // one per line, encoded and joined
    std::vector<std::uint32_t> counts_;  // dids on each line
    std::uint64_t extra_ = 0;
    bool shared_ = false;
    std::string suffix_;  // cursor
};

}  // namespace vantrel::loadgen
