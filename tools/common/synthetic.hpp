// SyntheticGenerator: a reproducible stream of realistic events for the translator, the
// dictionary training and the tests.
//
// What a caller must know:
// - The output is a pure function of the seed and of the `time_us` values passed to next():
//   two generators with the same seed, called with the same times, yield equal events. No
//   clock, no global state, no std:: distributions (whose results differ between standard
//   libraries) are involved.
// - About 90% of the events are commits spread over collection_names(); the rest are identity
//   and account events whose `seq` increases strictly from one such event to the next.
// - Every event concerns an account of a fixed pool of dids() chosen by the seed, some accounts
//   far more active than others, so filtering by did finds events in a short stream.
// - Every `record` holds objects with sorted, unique keys and non-negative integers as u64,
//   which is the form decode_event gives back: encoding and decoding an event yields it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/event.hpp"

namespace vantrel::tools {

// A small, fast generator with a fixed, documented output for a seed (splitmix64 seeding of
// xoshiro256**), so that the same seed gives the same stream on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed);
    std::uint64_t next();
    std::uint64_t below(std::uint64_t n);  // uniform in [0, n); n > 0
    bool chance(unsigned percent);         // true with the given probability in percent
    double unit();                         // uniform in [0, 1)

private:
    std::uint64_t s_[4];
};

class SyntheticGenerator {
public:
    // Size of the account pool: large enough for realistic fan-out, small enough that a few
    // thousand events touch the same accounts repeatedly.
    static constexpr std::size_t account_count = 3000;

    explicit SyntheticGenerator(std::uint64_t seed);

    // The next event, stamped with `time_us` (the caller's send time). Times need not increase;
    // `createdAt` and the revision follow whatever is given.
    core::Event next(std::int64_t time_us);

    const std::vector<std::string>& dids() const { return dids_; }
    const std::vector<std::string>& handles() const { return handles_; }  // parallel to dids()
    static const std::vector<std::string>& collection_names();

private:
    core::Event make_commit(std::int64_t time_us, std::size_t account);
    core::Event make_identity(std::int64_t time_us, std::size_t account);
    core::Event make_account(std::int64_t time_us, std::size_t account);

    core::JsonValue post_record(std::int64_t time_us);
    core::JsonValue profile_record(std::int64_t time_us, std::size_t account);

    std::size_t pick_account();
    std::string post_text(std::size_t language, std::vector<core::JsonValue>& facets);
    std::string record_uri(std::string_view collection, std::int64_t before_us);
    core::JsonValue strong_ref(std::string_view collection, std::int64_t before_us);
    std::string change_time(std::int64_t time_us);

    Rng rng_;
    std::vector<std::string> dids_;
    std::vector<std::string> handles_;
    std::int64_t seq_;
};

// Identifier helpers, exposed for the tests and the tools.
std::string make_did(Rng& rng);                     // "did:plc:" + 24 base32 characters
std::string make_cid(Rng& rng);                     // "bafyrei" + 52 base32 characters
std::string make_tid(std::int64_t time_us, unsigned clock_id);  // 13 sortable base32 characters
std::string iso_time(std::int64_t time_us);         // "2024-05-01T10:40:00.123Z"

}  // namespace vantrel::tools
