// Admission: whether a new subscriber may in, and how its socket is set up once it is.
//
// Owns the places under max_subscribers, the subscribers counted per client address, the
// admission rate's token buckets, the texts of the refusals, and the options every admitted
// subscriber socket gets. A place is taken by admit() before the 101 is sent and given back
// by release() when the upgrade fails or the connection ends, so handshakes in flight
// together can never exceed the caps. admit() and release() may be called from any thread.
//
// A client is counted by its address's key (admission_key): an IPv4 address, or the first
// ipv6_prefix_length bits of an IPv6 one, since one IPv6 host commonly holds a whole /64.
//
// The rate is shared out by key: beside the bucket of max_new_subscribers_per_sec for all,
// each key that asked within the last second (kShareWindow) has a bucket of its share, the
// rate divided by the number of such keys (one second's share at most, and never less than
// one token). So a client that connects in a loop takes at most its share while others are
// asking, and a client alone may use the whole rate. A key's bucket is forgotten a second
// after its last attempt, when it would have been full again anyway: the state held is one
// entry per key that asked in the last second, plus one per key with subscribers.
//
// The decision itself depends on numbers alone (places, counts, tokens): decide() takes them
// and returns the outcome, and refill() moves a bucket on in time; Admission only gathers the
// numbers under its lock and carries the outcome out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http.hpp"

namespace vantrel {

// The admission settings of [server] (0 turns each limit off).
struct AdmissionSettings {
    std::uint64_t max_subscribers = 100;   // subscribers at once
    std::uint64_t max_per_ip = 0;          // subscribers at once from one address
    std::uint64_t max_new_per_sec = 0;     // admissions per second over all addresses
    std::uint64_t tcp_keepalive_secs = 0;  // idle time before keepalive probes
    // Addresses come from PROXY headers (the clients behind the proxy), and are logged.
    bool proxy_protocol = false;
    unsigned ipv6_prefix_length = 64;      // bits of an IPv6 address that make one client
};

// How long a key counts as asking after its last attempt, for the shares of the rate.
inline constexpr std::chrono::seconds kShareWindow{1};

// The address a client is counted by: IPv4 as it is (also in IPv6's mapped form), IPv6 with
// every bit after the first `ipv6_prefix_length` cleared.
boost::asio::ip::address admission_key(const boost::asio::ip::address& peer, unsigned ipv6_prefix_length);

enum class Refusal { none, capacity, per_ip, rate };

// The numbers one decision looks at.
struct AdmissionNumbers {
    std::uint64_t subscribers = 0;      // places taken
    std::uint64_t from_address = 0;     // places taken by the client's address
    double tokens = 0;                  // in the rate's bucket, refilled to now
    double address_tokens = 0;          // in the bucket of the address's share, refilled to now
};

// One key's share of `rate` admissions per second while `asking` keys ask (>= 1).
double rate_share(std::uint64_t rate, std::size_t asking);

// May the client in? Capacity is checked first, then the address's count, then the rate
// (a whole token in both the shared bucket and the address's).
Refusal decide(const AdmissionSettings& settings, const AdmissionNumbers& numbers);

// A token bucket's content after `elapsed_secs` more at `per_sec`, holding at most `cap`.
double refill(double tokens, double per_sec, double cap, double elapsed_secs);

// The answer to a refused /subscribe: 503 with its text, and Retry-After for the rate.
http::Response refusal_response(Refusal refusal);

class Admission {
public:
    using Clock = std::chrono::steady_clock;

    explicit Admission(const AdmissionSettings& settings)
        : settings_(settings), proxy_protocol_(settings.proxy_protocol), ipv6_prefix_length_(settings.ipv6_prefix_length) {}

    // Takes a place for `peer`, or counts the refusal in the metrics and says why not.
    // Callers on several threads may pass times slightly out of order; no bucket goes back.
    Refusal admit(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());
    // Gives back the place admit() took for `peer`.
    void release(const boost::asio::ip::address& peer);

    // TCP_NODELAY, and keepalive probes after tcp_keepalive_secs of silence.
    void configure_socket(boost::asio::ip::tcp::socket& socket) const;

    AdmissionSettings settings() const;
    // New limits, for admissions from now on (a reload): max_subscribers, max_per_ip,
    // max_new_per_sec and tcp_keepalive_secs. Subscribers already in stay, even above a
    // lowered limit. proxy_protocol and ipv6_prefix_length keep their first values: the
    // listener reads the one, every count is keyed by the other.
    void reconfigure(const AdmissionSettings& settings);

    // What is held per key: keys with subscribers, keys with a bucket of their share.
    struct Footprint {
        std::size_t counted = 0;
        std::size_t sharing = 0;
    };
    Footprint footprint();

private:
    // A key that asked within kShareWindow, and the bucket of its share.
    struct Asking {
        boost::asio::ip::address key;
        double tokens;
        Clock::time_point refilled;
        Clock::time_point last_attempt;
    };
    Asking& asking(const boost::asio::ip::address& key, Clock::time_point now);

    mutable std::mutex mu_;
    AdmissionSettings settings_;
    const bool proxy_protocol_;
    const unsigned ipv6_prefix_length_;
    std::uint64_t places_ = 0;
    std::unordered_map<boost::asio::ip::address, std::uint64_t> per_key_;  // keys with subscribers
    double tokens_ = -1;  // the bucket shared by all; negative until first used
    Clock::time_point refilled_{};
    // Keys that asked within kShareWindow, the least recent first.
    std::list<Asking> asking_;
    std::unordered_map<boost::asio::ip::address, std::list<Asking>::iterator> asking_index_;
};

}  // namespace vantrel
