#include "server/subscribers/admission.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/beast/http/field.hpp>

#include "server/metrics.hpp"

namespace vantrel {

namespace {
// TCP keepalive after the idle time: a probe every 10 s, the peer given up after 3 unanswered.
constexpr int kKeepaliveInterval = 10;
constexpr int kKeepaliveProbes = 3;
// The kernel's bound on TCP_KEEPIDLE.
constexpr std::uint64_t kLongestKeepaliveIdle = 32767;
}  // namespace

Refusal decide(const AdmissionSettings& s, const AdmissionNumbers& n) {
    if (n.subscribers >= s.max_subscribers) return Refusal::capacity;
    if (s.max_per_ip != 0 && n.from_address >= s.max_per_ip) return Refusal::per_ip;
    if (s.max_new_per_sec != 0 && n.tokens < 1) return Refusal::rate;
    return Refusal::none;
}

double refill(double tokens, double per_sec, double cap, double elapsed_secs) {
    return std::min(cap, tokens + per_sec * std::max(elapsed_secs, 0.0));
}

http::Response refusal_response(Refusal refusal) {
    switch (refusal) {
        case Refusal::capacity: return http::text_response(503, "at subscriber capacity");
        case Refusal::per_ip: return http::text_response(503, "too many subscribers from this address");
        case Refusal::rate: {
            auto res = http::text_response(503, "subscriber admission rate exceeded");
            res.set(boost::beast::http::field::retry_after, "1");
            return res;
        }
        case Refusal::none: break;
    }
    return http::empty_response(500);  // not a refusal: never asked for
}

Refusal Admission::admit(const boost::asio::ip::address& peer, Clock::time_point now) {
    std::lock_guard lock(mu_);
    AdmissionNumbers n{places_, 0, 0};
    if (settings_.max_per_ip != 0)
        if (const auto it = per_ip_.find(peer); it != per_ip_.end()) n.from_address = it->second;
    if (settings_.max_new_per_sec != 0) {
        // A bucket of one second's admissions, refilled continuously.
        const double rate = static_cast<double>(settings_.max_new_per_sec);
        tokens_ = tokens_ < 0 ? rate : refill(tokens_, rate, rate, std::chrono::duration<double>(now - refilled_).count());
        refilled_ = now;
        n.tokens = tokens_;
    }
    const Refusal r = decide(settings_, n);
    switch (r) {
        case Refusal::none:
            ++places_;
            if (settings_.max_per_ip != 0) ++per_ip_[peer];
            if (settings_.max_new_per_sec != 0) tokens_ -= 1;
            break;
        case Refusal::capacity: metrics::subscribers_total(metrics::Outcome::rejected_capacity).inc(); break;
        case Refusal::per_ip: metrics::subscribers_total(metrics::Outcome::rejected_per_ip).inc(); break;
        case Refusal::rate: metrics::subscribers_total(metrics::Outcome::rejected_rate).inc(); break;
    }
    return r;
}

void Admission::release(const boost::asio::ip::address& peer) {
    std::lock_guard lock(mu_);
    if (settings_.max_per_ip != 0)
        if (auto it = per_ip_.find(peer); it != per_ip_.end() && --it->second == 0) per_ip_.erase(it);
    if (places_ > 0) --places_;
}

void Admission::configure_socket(boost::asio::ip::tcp::socket& socket) const {
    // Messages leave in whole gather writes already; Nagle's algorithm would only hold the
    // next batch back until the client's delayed ACK (up to 40 ms on Linux).
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // A client whose host vanished never answers again; keepalive probes find it even when
    // nothing is written to it, and the failed probe ends the connection through its read.
    if (const std::uint64_t idle = settings_.tcp_keepalive_secs; idle > 0) {
        const int fd = socket.native_handle();
        const int on = 1, interval = kKeepaliveInterval, probes = kKeepaliveProbes;
        const int idle_s = static_cast<int>(std::min(idle, kLongestKeepaliveIdle));
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    }
}

}  // namespace vantrel
