/*
 * Builds each subscriber's options message on demand from a header rendered once, a seeded draw of
 * pool accounts and a run of generated accounts, and answers whether an account is among the drawn
 * ones. message() and wants() both call pool_picks with the same (subscriber, generation) seed, so
 * they agree on the draw without storing it. Generated accounts are numbered so that no two
 * (subscriber, generation) pairs share a number.
 */
#include "tools/loadgen/options_plan.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/encode.hpp"
#include "tools/common/synthetic.hpp"

namespace vantrel::loadgen {
namespace {

constexpr std::string_view base32 = "abcdefghijklmnopqrstuvwxyz234567";

// The finaliser of splitmix64: a bijection on 64-bit values that spreads neighbouring numbers
// over all bits, so that generated accounts differ early, as random ones do (sorting and
// comparing them then costs what real accounts cost).
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

void append_base32(std::string& out, std::uint64_t v, int chars) {
    // Digits go out most significant first, 5 bits each; with 13 characters the first shifts by 60
    // and holds only the top 4 bits.
    for (int i = chars - 1; i >= 0; --i) out += base32[(v >> (5 * i)) & 31];
}

}  // namespace

std::string unused_did(std::uint64_t n) {
    // The prefix plus 10 plus 13 characters makes 32; the '0' is outside the alphabet above.
    std::string out = "did:plc:0";
    append_base32(out, mix(n ^ 0x5bd1e995ULL) >> 14, 10);  // 50 bits of look, not of identity
    append_base32(out, mix(n), 13);                         // 65 bits: all of mix(n), distinct
    return out;
}

OptionsPlan::OptionsPlan(std::vector<std::string> collections, std::vector<std::string> pool, std::uint64_t dids,
                         std::uint64_t pool_dids, std::uint64_t subscribers)
    : head_(R"({"type":"options")"),
      pool_(std::move(pool)),
      dids_(dids),
      pool_dids_(pool_dids),
      subscribers_(std::max<std::uint64_t>(subscribers, 1)) {
    // Floyd's draw below needs pool_dids_ ≤ pool size, and the generated count dids_ - pool_dids_
    // must not wrap.
    assert(pool_dids_ <= dids_ && pool_dids_ <= pool_.size());
    if (!collections.empty()) {
        head_ += R"(,"wantedCollections":[)";
        for (std::size_t i = 0; i < collections.size(); ++i) {
            if (i != 0) head_ += ',';
            core::append_json_string(head_, collections[i]);
        }
        head_ += ']';
    }
}

std::vector<std::uint32_t> OptionsPlan::pool_picks(std::uint64_t subscriber, std::uint64_t generation) const {
    // Floyd's sampling: k distinct indices of n with k draws.
    tools::Rng rng(subscriber * 0x9e3779b97f4a7c15ULL + generation);
    const std::uint64_t n = pool_.size();
    std::vector<std::uint32_t> picks;
    picks.reserve(pool_dids_);
    // A bitmap of the whole pool only for draws above 64; smaller ones search picks linearly.
    std::vector<bool> taken(pool_dids_ > 64 ? n : 0);
    for (std::uint64_t j = n - pool_dids_; j < n; ++j) {
        auto t = static_cast<std::uint32_t>(rng.below(j + 1));
        const bool seen = taken.empty() ? std::find(picks.begin(), picks.end(), t) != picks.end() : taken[t];
        // j can't be taken yet: earlier steps drew at most j - 1. Example n = 5, k = 2: step j = 3
        // draws from 0..3, step j = 4 from 0..4, and a repeat takes 4.
        if (seen) t = static_cast<std::uint32_t>(j);
        if (!taken.empty()) taken[t] = true;
        picks.push_back(t);
    }
    return picks;
}

std::string OptionsPlan::message(std::uint64_t subscriber, std::uint64_t generation) const {
    std::string out = head_;
    if (dids_ != 0) {
        // 35 bytes per account: 32 characters, two quotes and a comma.
        out.reserve(out.size() + 20 + dids_ * 35);
        out += R"(,"wantedDids":[)";
        bool first = true;
        auto add = [&](std::string_view did) {
            if (!first) out += ',';
            first = false;
            core::append_json_string(out, did);
        };
        for (const std::uint32_t p : pool_picks(subscriber, generation)) add(pool_[p]);
        const std::uint64_t generated = dids_ - pool_dids_;
        // Each (generation, subscriber) pair gets its own slot when subscriber < subscribers_.
        // Example: 1000 subscribers, 900 generated, subscriber 3, generation 2 → numbers 1,802,700
        // to 1,803,599.
        const std::uint64_t base = (generation * subscribers_ + subscriber) * generated;
        for (std::uint64_t j = 0; j < generated; ++j) add(unused_did(base + j));
        out += ']';
    }
    out += '}';
    return out;
}

bool OptionsPlan::wants(std::uint64_t subscriber, std::uint64_t generation, std::string_view did) const {
    // Redraws and scans the picks on each call, so each event costs pool_dids string comparisons
    // at most.
    for (const std::uint32_t p : pool_picks(subscriber, generation)) {
        if (pool_[p] == did) return true;
    }
    return false;
}

}  // namespace vantrel::loadgen
