// Admission: whether a new subscriber may in, and how its socket is set up once it is.
//
// Owns the places under max_subscribers, the subscribers counted per client address, the
// admission rate's token bucket, the texts of the refusals, and the options every admitted
// subscriber socket gets. A place is taken by admit() before the 101 is sent and given back
// by release() when the upgrade fails or the connection ends, so handshakes in flight
// together can never exceed the caps. admit() and release() may be called from any thread.
//
// The decision itself depends on numbers alone (places, counts, tokens): decide() takes them
// and returns the outcome, and refill() moves a bucket on in time; Admission only gathers the
// numbers under its lock and carries the outcome out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
};

enum class Refusal { none, capacity, per_ip, rate };

// The numbers one decision looks at.
struct AdmissionNumbers {
    std::uint64_t subscribers = 0;      // places taken
    std::uint64_t from_address = 0;     // places taken by the client's address
    double tokens = 0;                  // in the rate's bucket, refilled to now
};

// May the client in? Capacity is checked first, then the address's count, then the rate.
Refusal decide(const AdmissionSettings& settings, const AdmissionNumbers& numbers);

// A token bucket's content after `elapsed_secs` more at `per_sec`, holding at most `cap`.
double refill(double tokens, double per_sec, double cap, double elapsed_secs);

// The answer to a refused /subscribe: 503 with its text, and Retry-After for the rate.
http::Response refusal_response(Refusal refusal);

class Admission {
public:
    using Clock = std::chrono::steady_clock;

    explicit Admission(const AdmissionSettings& settings) : settings_(settings) {}

    // Takes a place for `peer`, or counts the refusal in the metrics and says why not.
    Refusal admit(const boost::asio::ip::address& peer, Clock::time_point now = Clock::now());
    // Gives back the place admit() took for `peer`.
    void release(const boost::asio::ip::address& peer);

    // TCP_NODELAY, and keepalive probes after tcp_keepalive_secs of silence.
    void configure_socket(boost::asio::ip::tcp::socket& socket) const;

    const AdmissionSettings& settings() const { return settings_; }

private:
    const AdmissionSettings settings_;
    std::mutex mu_;
    std::uint64_t places_ = 0;
    std::unordered_map<boost::asio::ip::address, std::uint64_t> per_ip_;
    double tokens_ = -1;  // the admission bucket; negative until first used
    Clock::time_point refilled_{};
};

}  // namespace vantrel
