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

boost::asio::ip::address admission_key(const boost::asio::ip::address& peer, unsigned ipv6_prefix_length) {
    if (peer.is_v4()) return peer;
    const auto v6 = peer.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    auto bytes = v6.to_bytes();
    const unsigned keep = std::min(ipv6_prefix_length, 128u);
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit + 8 <= keep) continue;
        const unsigned kept_here = keep > first_bit ? keep - first_bit : 0;
        bytes[i] &= static_cast<unsigned char>(0xff00u >> kept_here);
    }
    return boost::asio::ip::address_v6(bytes);
}

double rate_share(std::uint64_t rate, std::size_t asking) {
    return static_cast<double>(rate) / static_cast<double>(std::max<std::size_t>(asking, 1));
}

Refusal decide(const AdmissionSettings& s, const AdmissionNumbers& n) {
    if (n.subscribers >= s.max_subscribers) return Refusal::capacity;
    if (s.max_per_ip != 0 && n.from_address >= s.max_per_ip) return Refusal::per_ip;
    if (s.max_new_per_sec != 0 && (n.tokens < 1 || n.address_tokens < 1)) return Refusal::rate;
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

namespace {
double seconds(Admission::Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

Admission::Asking& Admission::asking(const boost::asio::ip::address& key, Clock::time_point now) {
    // Keys that stopped asking leave the shares, and their buckets are forgotten.
    while (!asking_.empty() && now - asking_.front().last_attempt >= kShareWindow) {
        asking_index_.erase(asking_.front().key);
        asking_.pop_front();
    }
    auto found = asking_index_.find(key);
    if (found == asking_index_.end()) {
        // A newcomer starts with a full bucket, filled below to its share once it is counted.
        asking_.push_back(Asking{key, static_cast<double>(settings_.max_new_per_sec), now, now});
        found = asking_index_.emplace(key, std::prev(asking_.end())).first;
    } else {
        asking_.splice(asking_.end(), asking_, found->second);  // now the most recent
    }
    Asking& a = *found->second;
    a.last_attempt = std::max(a.last_attempt, now);
    const double share = rate_share(settings_.max_new_per_sec, asking_.size());
    a.tokens = refill(a.tokens, share, std::max(share, 1.0), seconds(now - a.refilled));
    a.refilled = std::max(a.refilled, now);
    return a;
}

Refusal Admission::admit(const boost::asio::ip::address& peer, Clock::time_point now) {
    const auto key = admission_key(peer, ipv6_prefix_length_);
    std::lock_guard lock(mu_);
    AdmissionNumbers n{places_, 0, 0, 0};
    if (const auto it = per_key_.find(key); it != per_key_.end()) n.from_address = it->second;
    Asking* mine = nullptr;
    if (settings_.max_new_per_sec != 0) {
        // The bucket shared by all holds one second's admissions, refilled continuously.
        const double rate = static_cast<double>(settings_.max_new_per_sec);
        tokens_ = tokens_ < 0 ? rate : refill(tokens_, rate, rate, seconds(now - refilled_));
        refilled_ = std::max(refilled_, now);
        mine = &asking(key, now);
        n.tokens = tokens_;
        n.address_tokens = mine->tokens;
    }
    const Refusal r = decide(settings_, n);
    switch (r) {
        case Refusal::none:
            ++places_;
            ++per_key_[key];
            if (mine) {
                tokens_ -= 1;
                mine->tokens -= 1;
            }
            break;
        case Refusal::capacity: metrics::subscribers_total(metrics::Outcome::rejected_capacity).inc(); break;
        case Refusal::per_ip: metrics::subscribers_total(metrics::Outcome::rejected_per_ip).inc(); break;
        case Refusal::rate: metrics::subscribers_total(metrics::Outcome::rejected_rate).inc(); break;
    }
    return r;
}

void Admission::release(const boost::asio::ip::address& peer) {
    const auto key = admission_key(peer, ipv6_prefix_length_);
    std::lock_guard lock(mu_);
    if (auto it = per_key_.find(key); it != per_key_.end() && --it->second == 0) per_key_.erase(it);
    if (places_ > 0) --places_;
}

AdmissionSettings Admission::settings() const {
    std::lock_guard lock(mu_);
    return settings_;
}

void Admission::reconfigure(const AdmissionSettings& settings) {
    std::lock_guard lock(mu_);
    settings_.max_subscribers = settings.max_subscribers;
    settings_.max_per_ip = settings.max_per_ip;
    // A new rate's buckets are held to its caps at their next refill.
    settings_.max_new_per_sec = settings.max_new_per_sec;
    if (settings_.max_new_per_sec == 0) {  // no shares to keep any more
        asking_.clear();
        asking_index_.clear();
    }
    settings_.tcp_keepalive_secs = settings.tcp_keepalive_secs;
}

Admission::Footprint Admission::footprint() {
    std::lock_guard lock(mu_);
    return {per_key_.size(), asking_.size()};
}

void Admission::configure_socket(boost::asio::ip::tcp::socket& socket) const {
    // Messages leave in whole gather writes already; Nagle's algorithm would only hold the
    // next batch back until the client's delayed ACK (up to 40 ms on Linux).
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // A client whose host vanished never answers again; keepalive probes find it even when
    // nothing is written to it, and the failed probe ends the connection through its read.
    if (const std::uint64_t idle = settings().tcp_keepalive_secs; idle > 0) {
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
