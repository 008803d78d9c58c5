#include "server/subscribers/hub.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/logging.hpp"
#include "server/metrics.hpp"

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// How many events the hub takes from the bus in one call.
constexpr std::size_t kTakePerTurn = 1024;
// Connections looked at between two turns given to the loop's other work during a walk.
constexpr std::size_t kWalkChunk = 128;
// How often a client that used up its read budget is read again.
constexpr std::chrono::seconds kTick{1};

std::string what_of(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
}  // namespace

SubscriberHub::SubscriberHub(asio::io_context& loop, const EventBus::Sender& bus)
    : loop_(loop), bus_(bus), rx_(bus.subscribe()), capacity_(bus.capacity()), mask_(capacity_ - 1),
      mirror_(capacity_), head_(rx_.cursor()), oldest_(head_), walked_head_(head_), walk_timer_(loop),
      tick_timer_(loop), retry_timer_(loop), drain_timer_(loop) {
    rx_.make_gate();
    handed_out_ = head_;
}

SubscriberHub::~SubscriberHub() = default;

std::uint64_t SubscriberHub::oldest() const {
    const std::uint64_t held = mirror_.size();
    return std::max(oldest_, head_ > held ? head_ - held : 0);
}

void SubscriberHub::start() { follow_bus(); }

// Waits for what the next walk hands out: the first event after a quiet spell; after a
// recent walk, an eighth of the bus capacity or the end of kMinWalkInterval, whichever
// comes first. Between walks the hub is woken once, not once per event.
// Whichever of the two wakes first ends the wait; the other, even if already on its way,
// finds its token stale, so one walk follows one wait.
void SubscriberHub::follow_bus() {
    const auto due = last_walk_ + kMinWalkInterval;
    const bool recent = std::chrono::steady_clock::now() < due;
    const std::uint64_t token = ++wait_token_;
    rx_.async_wait_for(recent ? std::max<std::size_t>(capacity_ / 8, 1) : 1,
                       asio::bind_executor(loop_, [this, token] {
                           if (token == wait_token_) on_bus();
                       }));
    if (recent) {
        walk_timer_.expires_at(due);
        walk_timer_.async_wait([this, token](boost::system::error_code ec) {
            if (ec || token != wait_token_) return;
            rx_.cancel_wait();
            on_bus();
        });
    }
}

void SubscriberHub::on_bus() {
    ++wait_token_;
    walk_timer_.cancel();
    try {
        drain();
    } catch (...) {
        fail("draining the bus", std::current_exception());
        return;
    }
    if (head_ == walked_head_ && !closed_) {
        follow_bus();  // the interval ended with nothing new
        return;
    }
    start_walk();
}

void SubscriberHub::drain() {
    static thread_local std::vector<EventPtr> batch;
    for (;;) {
        batch.clear();
        const auto taken = rx_.take(batch, kTakePerTurn);
        switch (taken.status) {
            case EventBus::Taken::Status::empty:
                return;
            case EventBus::Taken::Status::lagged:
                // The hub itself fell a whole ring behind (its thread was held up for longer
                // than the producer would wait): what it missed is gone for its connections.
                head_ = oldest_ = rx_.cursor();
                break;
            case EventBus::Taken::Status::closed:
                if (!closed_) visit_all_ = true;  // every filed connection finishes
                closed_ = true;
                return;
            case EventBus::Taken::Status::events:
                for (auto& ev : batch) mirror_[head_++ & mask_] = std::move(ev);
                break;
        }
    }
}

void SubscriberHub::start_walk() {
    last_walk_ = std::chrono::steady_clock::now();
    walked_head_ = head_;
    asio::co_spawn(loop_, walk(), [this, gen = generation_](std::exception_ptr ep) {
        if (gen != generation_) return;
        if (ep) {
            fail("walking the subscribers", ep);
            return;
        }
        // Every connection has now looked at the events before walked_head_.
        rx_.report_gate(walked_head_);
        if (!closed_) follow_bus();
    });
}

asio::awaitable<void> SubscriberHub::walk() {
    // Other work of this loop (accepts, handshakes, write completions, draining the bus)
    // gets a turn every kWalkChunk connections.
    const std::uint64_t gen = ++walk_gen_;
    hand_out();
    while (!lag_watch_.empty() && lag_watch_.begin()->first <= head_) {
        SubscriberConnection* c = lag_watch_.begin()->second;
        lag_watch_.erase(lag_watch_.begin());
        c->place_.lag_watch = 0;
        mark_due(c);
    }
    if (lost_from_) {
        // Rare (the loop's thread was held up past the bus): every filed connection ends.
        const std::uint64_t from = *lost_from_;
        lost_from_.reset();
        std::vector<std::shared_ptr<SubscriberConnection>> filed;
        for (const auto& c : conns_)
            if (c->handed_) filed.push_back(c);
        for (const auto& c : filed) c->on_hub_lost(from);
    }
    if (visit_all_) {
        visit_all_ = false;
        for (const auto& c : conns_)
            if (c->place_.indexed) mark_due(c.get());
    }
    std::size_t since_yield = 0;
    auto turn_due = [&] {
        if (++since_yield < kWalkChunk) return false;
        since_yield = 0;
        return true;
    };
    // Looks at the connection in place i of scanned_ once per walk; one that leaves the list
    // moves the last one into its place, which is then looked at next.
    auto visit = [&](std::size_t& i) {
        SubscriberConnection* c = scanned_[i];
        if (c->place_.walked == gen) return false;
        c->place_.walked = gen;
        c->on_walk();
        if (i < scanned_.size() && scanned_[i] != c) --i;
        return true;
    };
    for (std::size_t i = 0; i < scanned_.size(); ++i)
        if (visit(i) && turn_due()) co_await asio::post(loop_, asio::use_awaitable);
    // Two lists swapped walk after walk keep their capacity (one walk at a time).
    visiting_.swap(due_);
    for (auto& c : visiting_) {
        c->place_.due = false;
        c->on_walk();
        if (turn_due()) co_await asio::post(loop_, asio::use_awaitable);
    }
    visiting_.clear();
    // A connection moved into an already visited place while the walk yielded.
    for (std::size_t i = 0; i < scanned_.size(); ++i) visit(i);
}

// Looks up every event not handed out yet in the filter index and queues it on the filed
// connections it passes.
void SubscriberHub::hand_out() {
    if (handed_out_ < oldest()) {
        // The hub lost events (or a burst overwrote them in the mirror) before handing them out.
        if (!index_.empty() && !lost_from_) lost_from_ = handed_out_;
        handed_out_ = oldest();
    }
    if (index_.empty()) {
        handed_out_ = head_;
        return;
    }
    for (; handed_out_ < head_; ++handed_out_) {
        const std::uint64_t seq = handed_out_;
        index_.for_each_match(*at(seq), [&](SubscriberConnection* c) {
            c->take(seq);
            mark_due(c);
        });
    }
}

void SubscriberHub::mark_due(SubscriberConnection* c) {
    if (c->place_.due) return;
    c->place_.due = true;
    due_.push_back(c->shared_from_this());
}

void SubscriberHub::file(SubscriberConnection& c) {
    // What arrived before the connection caught up went to it already.
    hand_out();
    unscan(&c);
    index_.add(&c);
    c.place_.indexed = true;
}

void SubscriberHub::unfile(SubscriberConnection& c) {
    unwatch_lag(&c);
    if (!c.place_.indexed) return;
    index_.remove(&c);
    c.place_.indexed = false;
}

std::uint64_t SubscriberHub::scan_again(SubscriberConnection& c) {
    hand_out();
    unfile(c);
    if (c.place_.scan_place == SubscriberConnection::HubPlace::kNowhere) {
        c.place_.scan_place = scanned_.size();
        scanned_.push_back(&c);
    }
    return head_;
}

void SubscriberHub::watch_lag(SubscriberConnection& c, std::uint64_t lagged_at) {
    unwatch_lag(&c);
    if (lagged_at == 0) return;
    lag_watch_.emplace(lagged_at, &c);
    c.place_.lag_watch = lagged_at;
}

void SubscriberHub::unwatch_lag(SubscriberConnection* c) {
    if (c->place_.lag_watch == 0) return;
    lag_watch_.erase({c->place_.lag_watch, c});
    c->place_.lag_watch = 0;
}

void SubscriberHub::unscan(SubscriberConnection* c) {
    const std::size_t i = c->place_.scan_place;
    if (i >= scanned_.size() || scanned_[i] != c) return;
    if (i + 1 != scanned_.size()) {
        scanned_[i] = scanned_.back();
        scanned_[i]->place_.scan_place = i;
    }
    scanned_.pop_back();
    c->place_.scan_place = SubscriberConnection::HubPlace::kNowhere;
}

void SubscriberHub::add(tcp::socket socket, Subscription sub, std::shared_ptr<const SubscriberServiceState> state,
                        std::uint64_t start, std::optional<ReplayStart> replay) {
    metrics::subscribers_connected().inc();
    state->connected.fetch_add(1, std::memory_order_relaxed);
    metrics::subscribers_total(metrics::Outcome::opened).inc();
    if (state->admission->settings().proxy_protocol)  // the client behind the proxy, which the socket does not show
        VLOG_INFO(log::kWsServer, "subscriber connected", log::flag("compress", sub.compress),
                  log::display("peer", sub.peer.to_string()));
    else
        VLOG_INFO(log::kWsServer, "subscriber connected", log::flag("compress", sub.compress));
    state->admission->configure_socket(socket);
    auto c = std::make_shared<SubscriberConnection>(*this, std::move(socket), std::move(sub), std::move(state),
                                                    start, std::move(replay));
    c->place_.index = conns_.size();
    c->place_.walked = walk_gen_;
    conns_.push_back(c);
    c->place_.scan_place = scanned_.size();
    scanned_.push_back(c.get());
    c->start();
    if (draining_) c->drain();
}

void SubscriberHub::remove(SubscriberConnection& c) {
    unscan(&c);
    unfile(c);
    const std::size_t i = c.place_.index;
    if (i >= conns_.size() || conns_[i].get() != &c) return;
    if (i + 1 != conns_.size()) {
        conns_[i] = std::move(conns_.back());
        conns_[i]->place_.index = i;
    }
    conns_.pop_back();
}

void SubscriberHub::drain(std::chrono::steady_clock::duration over) {
    if (draining_) return;
    draining_ = true;
    for (const auto& c : conns_) drain_queue_.push_back(c);
    drain_start_ = std::chrono::steady_clock::now();
    drain_step_ = drain_queue_.empty() ? over : over / static_cast<std::int64_t>(drain_queue_.size());
    drain_due();
}

// Closes the connections whose turn came: the k-th at start + k × step.
void SubscriberHub::drain_due() {
    const auto now = std::chrono::steady_clock::now();
    while (!drain_queue_.empty() && drain_start_ + drain_step_ * static_cast<std::int64_t>(drained_) <= now) {
        if (auto c = drain_queue_.front().lock()) c->drain();
        drain_queue_.pop_front();
        ++drained_;
    }
    if (drain_queue_.empty()) return;
    drain_timer_.expires_at(drain_start_ + drain_step_ * static_cast<std::int64_t>(drained_));
    drain_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) drain_due();
    });
}

void SubscriberHub::pause_reading(std::shared_ptr<SubscriberConnection> c) {
    paused_readers_.push_back(std::move(c));
    if (ticking_) return;
    ticking_ = true;
    tick_timer_.expires_after(kTick);
    tick_timer_.async_wait([this](boost::system::error_code ec) {
        ticking_ = false;
        if (!ec) tick();
    });
}

void SubscriberHub::queue_replay(std::shared_ptr<SubscriberConnection> c, bool later) {
    if (later) {
        retries_.push_back(std::move(c));
        if (retries_.size() > 1) return;
        retry_timer_.expires_after(kReplayRetry);
        retry_timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;
            auto due = std::move(retries_);
            retries_.clear();
            for (auto& c : due) queue_replay(std::move(c), false);
        });
        return;
    }
    replay_ready_.push_back(std::move(c));
    if (replays_posted_) return;
    replays_posted_ = true;
    asio::post(loop_, [this] { run_replays(); });
}

void SubscriberHub::run_replays() {
    const auto until = std::chrono::steady_clock::now() + kReplaySlice;
    // At most one turn each per round: a connection queued again waits for the next round.
    for (std::size_t n = replay_ready_.size(); n > 0 && !replay_ready_.empty(); --n) {
        auto c = std::move(replay_ready_.front());
        replay_ready_.pop_front();
        c->replay_turn();
        if (std::chrono::steady_clock::now() >= until) break;
    }
    if (replay_ready_.empty()) {
        replays_posted_ = false;
        return;
    }
    asio::post(loop_, [this] { run_replays(); });
}

void SubscriberHub::tick() {
    auto paused = std::move(paused_readers_);
    paused_readers_.clear();
    for (auto& c : paused) c->resume_reading();
}

void SubscriberHub::fail(const char* step, std::exception_ptr ep) {
    VLOG_ERROR(log::kWsServer, "subscriber hub failed, closing its subscribers", log::text("step", step),
               log::display("err", what_of(ep)));
    // Start over from the bus head for the subscribers that come next; those of the failed
    // hub are ended rather than left connected and mute.
    ++generation_;
    ++wait_token_;
    walk_timer_.cancel();
    rx_.cancel_wait();
    auto ended = conns_;
    for (auto& c : ended) c->abort(metrics::Reason::upstream_closed);
    conns_.clear();
    scanned_.clear();
    due_.clear();
    visiting_.clear();
    lag_watch_.clear();
    index_.clear();
    lost_from_.reset();
    visit_all_ = false;
    rx_ = bus_.subscribe();
    rx_.make_gate();
    for (auto& ev : mirror_) ev.reset();
    head_ = oldest_ = walked_head_ = handed_out_ = rx_.cursor();
    closed_ = false;
    follow_bus();
}

}  // namespace vantrel
