#include "server/subscribers/subscriber.hpp"

#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/http.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// How many events the hub takes from the bus in one call.
constexpr std::size_t kTakePerTurn = 1024;
// The shortest time between two walks of a hub over its connections. Under load, events
// that arrive within it share one write per connection; it bounds the latency it adds.
constexpr std::chrono::milliseconds kMinWalkInterval{5};
// Connections looked at between two turns given to the loop's other work during a walk.
constexpr std::size_t kWalkChunk = 128;
// A close frame with no status code and no reason.
constexpr unsigned char kCloseFrame[2] = {0x88, 0x00};
}  // namespace

class SubscriberHub::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(SubscriberHub& hub, tcp::socket socket, Subscription sub,
               std::shared_ptr<const SubscriberServiceState> state, std::uint64_t cursor)
        : hub_(hub), socket_(std::move(socket)), sub_(std::move(sub)), state_(std::move(state)),
          cursor_(cursor), timer_(hub.loop_) {}

    std::size_t index = 0;        // place in the hub's list
    std::uint64_t walked = 0;     // the hub's walk that last looked at it

    // Looks at everything that arrived since the connection's position.
    void pump() {
        if (phase_ != Phase::open) return;
        if (writing_) {
            // The bus overtook the write in flight: lagged, and nothing more is sent. As for a
            // connection that writes one message at a time, the position is the event after
            // the first one in the write.
            if (!lagged_ && first_seq_ + 1 < hub_.floor_) note_lag_in_flight(hub_.floor_ - (first_seq_ + 1));
            return;
        }
        if (cursor_ < hub_.floor_) {
            log_lag(hub_.floor_ - cursor_);
            finish(metrics::Reason::lagged);
            return;
        }
        std::uint64_t seq = cursor_;
        std::size_t bytes = 0;
        std::string error;
        while (seq < hub_.head_ && bufs_.size() < kMaxBatchMessages && bytes < kMaxBatchBytes) {
            const EventPtr& ev = hub_.at(seq);
            if (!matches_filters(*ev, sub_.collections, sub_.dids)) {
                ++seq;
                continue;
            }
            const WireMessage* msg = message_of(*ev, error);
            if (!msg) {
                // Send what passed before it; the failure ends the connection when it is this
                // event's turn.
                if (bufs_.empty()) {
                    fail(error);
                    return;
                }
                break;
            }
            if (bufs_.empty()) first_seq_ = seq;
            bufs_.emplace_back(msg->frame().data(), msg->frame().size());
            held_.push_back(ev);
            payload_bytes_ += msg->payload_size();
            bytes += msg->frame().size();
            ++seq;
        }
        if (bufs_.empty()) {
            cursor_ = seq;
            if (hub_.closed_ && cursor_ == hub_.head_) finish(metrics::Reason::upstream_closed);
            return;
        }
        batch_end_ = seq;
        writing_ = true;
        asio::async_write(socket_, std::span<const asio::const_buffer>(bufs_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->on_written(ec, n);
                          });
    }

private:
    enum class Phase { open, closing, ended };

    // The message this connection sends for `ev`: null, with the reason in `error`, when
    // compression failed. Built once per event and form, then shared by every connection.
    const WireMessage* message_of(const PublishedEvent& ev, std::string& error) const {
        return sub_.compress ? ev.binary(error) : &ev.text();
    }

    void on_written(boost::system::error_code ec, std::size_t transferred) {
        writing_ = false;
        if (!ec) {
            count_sent(bufs_.size(), payload_bytes_);
        } else {
            // Every message handed to the socket whole counts as sent, also when a later one
            // in the same write failed.
            std::size_t whole = 0;
            std::uint64_t payload = 0;
            std::string unused;
            for (; whole < bufs_.size() && transferred >= bufs_[whole].size(); ++whole) {
                transferred -= bufs_[whole].size();
                payload += message_of(*held_[whole], unused)->payload_size();
            }
            if (whole > 0) count_sent(whole, payload);
        }
        bufs_.clear();
        held_.clear();
        payload_bytes_ = 0;
        if (lagged_) {
            timer_.cancel();
            if (ec) {
                // The grace ran out and the transport was closed under the write.
                end(metrics::Reason::lagged);
                return;
            }
            cursor_ = batch_end_;
            finish(metrics::Reason::lagged);
            return;
        }
        if (ec) {
            fail(http::os_error_text(ec));
            return;
        }
        cursor_ = batch_end_;
        pump();
    }

    void count_sent(std::size_t messages, std::uint64_t payload) {
        metrics::events_sent_total(sub_.compress).inc(messages);
        metrics::bytes_sent_total(sub_.compress).inc(payload);
    }

    void log_lag(std::uint64_t missed) {
        VLOG_WARN(log::kWsServer, "subscriber lagged \xe2\x80\x94 slow client", log::unum("lag", missed));
    }

    void note_lag_in_flight(std::uint64_t missed) {
        lagged_ = true;
        log_lag(missed);
        timer_.expires_after(kLaggedWriteGrace);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close_transport();
        });
    }

    void fail(const std::string& error) {
        VLOG_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error));
        finish(metrics::Reason::send_error);
    }

    // Sends the close frame (bounded), then ends.
    void finish(metrics::Reason reason) {
        phase_ = Phase::closing;
        reason_ = reason;
        timer_.expires_after(kLaggedWriteGrace);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->close_transport();
        });
        asio::async_write(socket_, asio::buffer(kCloseFrame),
                          [self = shared_from_this()](boost::system::error_code, std::size_t) {
                              self->timer_.cancel();
                              self->end(self->reason_);
                          });
    }

    void close_transport() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    void end(metrics::Reason reason) {
        if (phase_ == Phase::ended) return;
        phase_ = Phase::ended;
        close_transport();
        metrics::subscribers_connected().dec();
        metrics::subscriber_dropouts_total(reason).inc();
        VLOG_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", metrics::to_string(reason)));
        state_.reset();
        hub_.remove(this);
    }

    SubscriberHub& hub_;
    tcp::socket socket_;
    Subscription sub_;
    std::shared_ptr<const SubscriberServiceState> state_;
    std::uint64_t cursor_;     // first event not yet written
    std::uint64_t batch_end_ = 0;
    asio::steady_timer timer_;
    std::vector<asio::const_buffer> bufs_;  // the write in flight
    std::vector<EventPtr> held_;            // keeps its bytes alive
    std::uint64_t payload_bytes_ = 0;       // its messages' payloads, for the counter
    std::uint64_t first_seq_ = 0;           // sequence of its first message
    bool writing_ = false;
    bool lagged_ = false;
    Phase phase_ = Phase::open;
    metrics::Reason reason_ = metrics::Reason::send_error;
};

SubscriberHub::SubscriberHub(asio::io_context& loop, const EventBus::Sender& bus)
    : loop_(loop), rx_(bus.subscribe()), capacity_(bus.capacity()), mask_(capacity_ - 1),
      mirror_(capacity_), head_(rx_.cursor()), floor_(head_) {}

SubscriberHub::~SubscriberHub() = default;

void SubscriberHub::start() {
    asio::co_spawn(loop_, follow(), [](std::exception_ptr) {});
}

void SubscriberHub::add(tcp::socket socket, Subscription sub,
                        std::shared_ptr<const SubscriberServiceState> state) {
    metrics::subscribers_connected().inc();
    metrics::subscribers_total(metrics::Outcome::opened).inc();
    // Attach before the line is written: whatever is published once a reader of the log has
    // seen "subscriber connected" reaches this connection, even if this thread is preempted
    // in between.
    const std::uint64_t cursor = state->bus.head();
    VLOG_INFO(log::kWsServer, "subscriber connected", log::flag("compress", sub.compress));
    // Messages leave in whole gather writes already; Nagle's algorithm would only hold the
    // next batch back until the client's delayed ACK (up to 40 ms on Linux).
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(*this, std::move(socket), std::move(sub), std::move(state), cursor);
    c->index = conns_.size();
    conns_.push_back(c);
    c->pump();
}

void SubscriberHub::remove(Connection* c) {
    const std::size_t i = c->index;
    if (i >= conns_.size() || conns_[i].get() != c) return;
    if (i + 1 != conns_.size()) {
        conns_[i] = std::move(conns_.back());
        conns_[i]->index = i;
    }
    conns_.pop_back();
}

asio::awaitable<void> SubscriberHub::walk() {
    // Other work of this loop (accepts, handshakes, write completions, the translator
    // link) gets a turn every kWalkChunk connections.
    const std::uint64_t gen = ++walk_gen_;
    std::size_t since_yield = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
        Connection* c = conns_[i].get();
        if (c->walked == gen) continue;
        c->walked = gen;
        c->pump();
        if (++since_yield == kWalkChunk) {
            since_yield = 0;
            co_await asio::post(loop_, asio::use_awaitable);
        }
    }
    // A connection moved into an already visited place while the walk yielded.
    for (std::size_t i = 0; i < conns_.size(); ++i) {
        Connection* c = conns_[i].get();
        if (c->walked != gen) {
            c->walked = gen;
            c->pump();
        }
    }
}

void SubscriberHub::pump_all() {
    // A connection may end (and leave the list) while being pumped; walk by index.
    for (std::size_t i = 0; i < conns_.size();) {
        Connection* c = conns_[i].get();
        c->pump();
        if (i < conns_.size() && conns_[i].get() == c) ++i;
    }
}

asio::awaitable<void> SubscriberHub::follow() {
    std::vector<EventPtr> batch;
    batch.reserve(kTakePerTurn);
    asio::steady_timer linger(loop_);
    auto last_walk = std::chrono::steady_clock::now() - kMinWalkInterval;
    for (;;) {
        co_await rx_.async_wait(asio::use_awaitable);
        // At most one walk over the connections per kMinWalkInterval: what arrives in the
        // meantime joins the same writes. An event after a quiet spell goes out at once.
        const auto due = last_walk + kMinWalkInterval;
        if (std::chrono::steady_clock::now() < due) {
            linger.expires_at(due);
            co_await linger.async_wait(asio::use_awaitable);
        }
        last_walk = std::chrono::steady_clock::now();
        for (bool more = true; more;) {
            batch.clear();
            const auto taken = rx_.take(batch, kTakePerTurn);
            switch (taken.status) {
                case EventBus::Taken::Status::empty:
                    more = false;
                    break;
                case EventBus::Taken::Status::lagged:
                    // This loop itself fell a whole ring behind: restart the mirror at the
                    // oldest event still on the bus; connections behind it are lagged.
                    head_ = floor_ = rx_.cursor();
                    break;
                case EventBus::Taken::Status::closed:
                    closed_ = true;
                    pump_all();
                    co_return;
                case EventBus::Taken::Status::events:
                    for (auto& ev : batch) mirror_[head_++ & mask_] = std::move(ev);
                    if (head_ - floor_ > capacity_) floor_ = head_ - capacity_;
                    break;
            }
        }
        co_await walk();
    }
}

}  // namespace vantrel
