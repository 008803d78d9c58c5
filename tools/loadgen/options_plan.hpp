// OptionsPlan: what each subscriber of the load generator asks for in its options messages
// (--require-hello), built when it is sent rather than kept: at a thousand subscribers naming a
// thousand accounts each, once a second, the lists would take tens of megabytes.
//
// Message g of subscriber i (g = 0 is the first, sent after the upgrade; each change sends the
// next) names the collections given and `dids` accounts: `pool_dids` of them drawn from the
// synthetic translator's accounts (distinct, a fresh draw for each (i, g), so that filtered
// subscribers receive some events and each change moves them), the rest generated accounts
// that no event carries. A generated account has the size of a real one ("did:plc:" and 24
// characters) but a '0' after the prefix, which the base-32 alphabet of real ones lacks; it is
// distinct across subscribers and messages, so that every change replaces the whole list.
//
// What a caller must know: the pool accounts of message g are those wants() admits, and the
// only ones whose events the subscriber may receive between the acknowledgements of messages
// g and g + 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::loadgen {

// Generated account number n: 32 bytes, never a real did:plc, distinct for distinct n.
std::string unused_did(std::uint64_t n);

class OptionsPlan {
public:
    // `pool`: the accounts events carry; `pool_dids` ≤ `dids` and ≤ pool.size().
    OptionsPlan(std::vector<std::string> collections, std::vector<std::string> pool, std::uint64_t dids,
                std::uint64_t pool_dids, std::uint64_t subscribers);

    // The JSON text of message `generation` of `subscriber`.
    std::string message(std::uint64_t subscriber, std::uint64_t generation) const;

    // Whether that message names `did` among its pool accounts.
    bool wants(std::uint64_t subscriber, std::uint64_t generation, std::string_view did) const;

    // Whether the messages name any account (else every event passes, unless collections).
    bool filters_dids() const { return dids_ != 0; }

private:
    // The pool indices of a message's pool accounts, distinct, in draw order.
    std::vector<std::uint32_t> pool_picks(std::uint64_t subscriber, std::uint64_t generation) const;

    std::string head_;  // {"type":"options" and the collections
    std::vector<std::string> pool_;
    std::uint64_t dids_;
    std::uint64_t pool_dids_;
    std::uint64_t subscribers_;
};

}  // namespace vantrel::loadgen
