#include "server/subscribers/connection.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/os_error.hpp"
#include "server/history/archive.hpp"
#include "server/logging.hpp"
#include "server/subscribers/hub.hpp"

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// A close frame with no status code and no reason.
constexpr unsigned char kCloseFrame[2] = {0x88, 0x00};
// A close frame with status code 1001 (going away) and no reason.
constexpr unsigned char kGoingAwayFrame[4] = {0x88, 0x02, 0x03, 0xe9};
}  // namespace

SubscriberConnection::SubscriberConnection(SubscriberHub& hub, tcp::socket socket, Subscription sub,
                                           std::shared_ptr<const SubscriberServiceState> state,
                                           std::uint64_t cursor, std::optional<ReplayStart> replay)
    : hub_(hub), socket_(std::move(socket)), sub_(std::move(sub)), state_(std::move(state)),
      grace_(hub.loop()), cursor_(cursor) {
    if (replay) {
        replay_next_ = replay->seq;
        replay_complete_ = replay->complete;
        skip_below_us_ = replay->skip_below_us;
        skip_until_ = replay->skip_until;
    }
}

template <class Fn>
void SubscriberConnection::contained(const char* step, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        if (st_ == State::ended) return;
        VLOG_ERROR(log::kWsServer, "subscriber connection failed, closing", log::text("step", step),
                   log::display("err", e.what()));
        try {
            // With nothing in flight the client still gets its close frame.
            if (st_ == State::idle) {
                finish(metrics::Reason::send_error);
                return;
            }
        } catch (const std::exception&) {
        }
        close_transport();
        end(metrics::Reason::send_error);
    }
}

void SubscriberConnection::start() {
    contained("start", [&] {
        // Writes are tried at once and finished asynchronously only when the socket is full.
        socket_.non_blocking(true);
        read_client();
        pump(Resume::walk);
    });
}

void SubscriberConnection::on_walk() {
    contained("filtering", [&] { pump(Resume::walk); });
}

// Looks at everything that arrived since the connection's position, and writes what passes
// for as long as the socket takes it at once.
void SubscriberConnection::pump(Resume how) {
    // A replaying connection reads at its own pace and is not subject to the lag rule. Its
    // reading is done in turns of its own, never inside the hub's walk, so a crowd of
    // replays cannot hold up the live subscribers' walk.
    if (replay_next_) {
        if (how == Resume::walk) {
            watch_replay();
            return;
        }
        if (!replay()) return;
        how = Resume::walk;
    }
    if (st_ == State::writing) {
        // The bus overtook the write in flight: lagged, and nothing more is sent.
        const std::uint64_t position = first_seq_ + 1;
        if (position < hub_.lag_floor()) lagged_in_flight(hub_.lag_floor() - position);
        return;
    }
    if (st_ != State::idle) return;
    if (handed) {
        pump_filed(how);
        return;
    }
    for (;;) {
        // After a write the position is real; an idle connection has taken everything that
        // arrived, and can only have lost what the hub no longer holds.
        const std::uint64_t floor =
            how == Resume::after_write ? std::max(hub_.lag_floor(), hub_.oldest()) : hub_.oldest();
        if (cursor_ < floor) {
            lagged(floor - cursor_);
            return;
        }
        std::uint64_t seq = cursor_;
        std::size_t bytes = 0;
        const std::uint64_t head = hub_.head();
        while (seq < head && bufs_.size() < kMaxBatchMessages && bytes < kMaxBatchBytes) {
            const EventPtr& ev = hub_.at(seq);
            if ((skip_below_us_ && !passes_cursor(state_->archive->seq_of(seq), *ev)) ||
                !matches_filters(*ev, sub_.collections, sub_.dids)) {
                ++seq;
                continue;
            }
            if (const Added a = add_to_batch(seq, ev, bytes); a != Added::yes) {
                if (a == Added::failed) return;
                break;
            }
            ++seq;
        }
        if (bufs_.empty()) {
            cursor_ = std::max(cursor_, seq);
            if (hub_.closed() && cursor_ >= head) {
                finish(metrics::Reason::upstream_closed);
                return;
            }
            // Caught up: a filtered connection is handed its events from here on, once no
            // event can be skipped for the cursor any more.
            if (skip_below_us_ && state_->archive->seq_of(cursor_) >= skip_until_) skip_below_us_.reset();
            if (filtered() && !skip_below_us_ && cursor_ == hub_.head()) hub_.file(this);
            return;
        }
        batch_end_ = seq;
        batch_bytes_ = bytes;
        if (!write_now()) return;
        cursor_ = batch_end_;
        how = Resume::after_write;
    }
}

// An idle filed connection writes the events handed to it. Its position is the first of them
// not yet written (or the head when none is left), or, with a write in flight, the event
// after the write's first message (pump checks that one).
void SubscriberConnection::pump_filed(Resume how) {
    for (;;) {
        if (pending_at_ == pending_.size()) {
            release_pending();
            if (hub_.closed() && hub_.all_handed_out()) finish(metrics::Reason::upstream_closed);
            return;
        }
        const std::uint64_t floor =
            how == Resume::after_write ? std::max(hub_.lag_floor(), hub_.oldest()) : hub_.oldest();
        if (const std::uint64_t position = pending_[pending_at_]; position < floor) {
            lagged(floor - position);
            return;
        }
        std::size_t bytes = 0;
        while (pending_at_ < pending_.size() && bufs_.size() < kMaxBatchMessages && bytes < kMaxBatchBytes) {
            const std::uint64_t seq = pending_[pending_at_];
            if (const Added a = add_to_batch(seq, hub_.at(seq), bytes); a != Added::yes) {
                if (a == Added::failed) return;
                break;
            }
            ++pending_at_;
        }
        batch_bytes_ = bytes;
        if (!write_now()) {
            if (st_ == State::writing) hub_.watch_lag(this, first_seq_ + 2 + hub_.capacity());
            return;
        }
        how = Resume::after_write;
    }
}

// Most filed connections receive little; what a burst made them hold is given back.
void SubscriberConnection::release_pending() {
    if (pending_.capacity() > 64) std::vector<std::uint64_t>().swap(pending_);
    else pending_.clear();
    pending_at_ = 0;
}

void SubscriberConnection::on_hub_lost(std::uint64_t from) {
    if (!handed || st_ == State::ended) return;
    contained("filtering", [&] {
        const std::uint64_t oldest = hub_.oldest();
        if (st_ == State::writing) {
            const std::uint64_t position = first_seq_ + 1;
            lagged_in_flight(oldest > position ? oldest - position : 0);
            return;
        }
        if (st_ != State::idle) return;
        const std::uint64_t position = pending_at_ < pending_.size() ? std::min(pending_[pending_at_], from) : from;
        lagged(oldest > position ? oldest - position : 0);
    });
}

// When the event's message cannot be made, what passed before it is sent first, and the
// failure ends the connection when it is this event's turn.
SubscriberConnection::Added SubscriberConnection::add_to_batch(std::uint64_t seq, const EventPtr& ev,
                                                               std::size_t& bytes) {
    std::string error;
    const WireMessage* msg = message_of(*ev, error);
    if (!msg) {
        if (!bufs_.empty()) return Added::batch_ends;
        fail(error);
        return Added::failed;
    }
    if (bufs_.empty()) first_seq_ = seq;
    bufs_.emplace_back(msg->frame().data(), msg->frame().size());
    held_.push_back(ev);
    payload_bytes_ += msg->payload_size();
    bytes += msg->frame().size();
    return Added::yes;
}

// Events published before a cursor with no stored match was admitted count only from the
// first whose time_us reached the cursor.
bool SubscriberConnection::passes_cursor(std::uint64_t seq, const PublishedEvent& ev) {
    if (seq >= skip_until_ || ev.time_us() >= *skip_below_us_) {
        skip_below_us_.reset();
        return true;
    }
    return false;
}

// What the hub's walk does for a replaying connection: the lag check of a write in flight,
// and a turn for an idle one.
void SubscriberConnection::watch_replay() {
    if (st_ == State::writing) {
        // Retention overtook the write in flight.
        const std::uint64_t position = first_seq_ + 1;
        if (const std::uint64_t oldest = state_->archive->oldest_seq(); position < oldest)
            lagged_in_flight(oldest - position);
        return;
    }
    if (st_ == State::idle) schedule_replay(false);
}

// Writes stored events from the replay position on, a few batches per turn, until the
// position is near the bus head; then the connection follows the bus from there. True once
// it has joined the live stream.
// Retention moves without events (by age, after the last commit): a replay write left to its
// client is looked at every kReplayWatch as well as at walks. The grace timer is free while
// writing.
void SubscriberConnection::watch_replay_write() {
    grace_.expires_after(kReplayWatch);
    grace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->st_ != State::writing || !self->replay_next_) return;
        self->contained("replay", [&] { self->watch_replay(); });
        if (self->st_ == State::writing) self->watch_replay_write();
    });
}

bool SubscriberConnection::replay() {
    if (st_ != State::idle) return false;
    history::Archive& h = *state_->archive;
    for (int turn = 0;; ++turn) {
        std::uint64_t& next = *replay_next_;
        // The hub holds every event from bus position oldest() on; a connection that joined
        // the bus there would be open to the lag rule at once, so it reads the store until it
        // is within an eighth of the bus of the head, or, when the store has nothing more yet,
        // within half of it.
        const std::uint64_t live_from = h.seq_of(hub_.oldest());
        const std::uint64_t head = h.seq_of(hub_.head());
        auto behind_head = [&](std::uint64_t n) { return std::max(live_from, head - std::min(head, n)); };
        // A client whose last batch did not go out at once has not caught up, however near
        // the head its position is: it goes on reading the store, at its own pace.
        const std::uint64_t join_at =
            replay_kept_up_ ? behind_head(hub_.capacity() / 8) : std::numeric_limits<std::uint64_t>::max();
        auto join = [&] {
            cursor_ = h.position_of(next);
            replay_next_.reset();
            return true;
        };
        if (next >= join_at) return join();
        if (const std::uint64_t oldest = h.oldest_seq(); next < oldest) {
            // Retention dropped what it had still to read.
            lagged(oldest - next);
            return false;
        }
        if (turn == kReplayTurns) {
            schedule_replay(false);
            return false;
        }
        auto found = h.chunk_at(next);
        if (!found) {
            VLOG_ERROR(log::kHistory, "history read failed, closing subscriber",
                       log::display("err", found.error().message()));
            finish(metrics::Reason::send_error);
            return false;
        }
        // Events from `next` to `gap_end` are missing from the store: a hole, or (with no
        // chunk) not stored yet.
        auto gap = [&](std::uint64_t gap_end) {
            // The hub still holds them.
            if (next >= live_from) return join();
            // A hole the 101 announced ("truncated") is passed over; one that appeared since
            // the replay was promised complete ends the connection as lagged, so that the
            // client learns of it when it resumes.
            if (!replay_complete_) {
                next = gap_end;
                return false;
            }
            lagged(gap_end - next);
            return false;
        };
        if (!*found) {
            // Nothing stored from here yet: join when there is nothing else to wait for, or
            // when the client keeps up and is near enough the head; else look again soon.
            if (next >= head || (replay_kept_up_ && next >= behind_head(hub_.capacity() / 2))) return join();
            if (h.writes_failing()) {
                // What lies between the store and the hub is not being stored.
                if (gap(live_from)) return true;
                if (st_ != State::idle) return false;
                continue;
            }
            // The store has not caught up with what the hub holds yet.
            schedule_replay(true);
            return false;
        }
        const history::Chunk& chunk = **found;
        auto it = std::lower_bound(chunk.events.begin(), chunk.events.end(), next,
                                   [](const auto& e, std::uint64_t s) { return e.first < s; });
        if (const std::uint64_t present = it == chunk.events.end() ? chunk.end : it->first; present > next) {
            if (gap(std::min(present, join_at))) return true;
            if (st_ != State::idle) return false;
            continue;
        }
        std::uint64_t end = std::min(chunk.end, join_at);
        std::uint64_t expect = next;
        std::size_t bytes = 0;
        for (; it != chunk.events.end(); ++it) {
            const auto& [seq, ev] = *it;
            if (seq >= join_at) break;
            if (bufs_.size() == kMaxBatchMessages || bytes >= kMaxBatchBytes || seq != expect) {
                end = expect;  // a batch ends before a gap too: the next one starts with it
                break;
            }
            expect = seq + 1;
            if ((skip_below_us_ && !passes_cursor(seq, *ev)) || !matches_filters(*ev, sub_.collections, sub_.dids))
                continue;
            if (const Added a = add_to_batch(seq, ev, bytes); a != Added::yes) {
                if (a == Added::failed) return false;
                end = seq;
                break;
            }
        }
        end = std::min(end, expect);  // numbers missing before `end` start the next batch
        if (bufs_.empty()) {
            next = end;
            continue;
        }
        batch_end_ = end;
        batch_bytes_ = bytes;
        if (!write_now()) return false;
        replay_kept_up_ = true;
        next = end;
    }
}

// Another turn of the replay: in the hub's round of replays, or after kReplayRetry when the
// store is behind.
void SubscriberConnection::schedule_replay(bool later) {
    if (replay_scheduled_) return;
    replay_scheduled_ = true;
    if (later) hub_.call_later([self = shared_from_this()] { self->hub_.want_replay(self); });
    else hub_.want_replay(shared_from_this());
}

void SubscriberConnection::replay_turn() {
    replay_scheduled_ = false;
    if (st_ == State::idle) contained("replay", [&] { pump(Resume::replay_turn); });
}

// One non-blocking gather write; true when the socket took all of it. Otherwise the rest is
// written asynchronously (the connection is then `writing`), or the write failed and the
// connection is closing.
bool SubscriberConnection::write_now() {
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(bufs_, ec);
    if (!ec && n == batch_bytes_) {
        settle_batch(n);
        return true;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        st_ = State::writing;  // as if it had failed in flight
        on_written(ec, 0);
        return false;
    }
    written_now_ = ec ? 0 : n;
    rest_.clear();
    std::size_t skip = written_now_;
    for (const auto& b : bufs_) {
        if (skip >= b.size()) {
            skip -= b.size();
            continue;
        }
        rest_.push_back(b + skip);
        skip = 0;
    }
    st_ = State::writing;
    if (replay_next_) {
        replay_kept_up_ = false;
        watch_replay_write();
    }
    asio::async_write(socket_, rest_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
        self->contained("batch write", [&] { self->on_written(ec, self->written_now_ + n); });
    });
    return false;
}

const WireMessage* SubscriberConnection::message_of(const PublishedEvent& ev, std::string& error) const {
    return sub_.compress ? ev.binary(error) : &ev.text();
}

// Counts every message of the batch that the socket took whole, then forgets the batch.
void SubscriberConnection::settle_batch(std::size_t transferred) {
    std::size_t whole = 0;
    std::uint64_t payload = 0;
    std::string unused;
    if (transferred >= batch_bytes_) {
        whole = bufs_.size();
        payload = payload_bytes_;
    } else {
        for (; whole < bufs_.size() && transferred >= bufs_[whole].size(); ++whole) {
            transferred -= bufs_[whole].size();
            payload += message_of(*held_[whole], unused)->payload_size();
        }
    }
    if (whole > 0) count_sent(whole, payload);
    bufs_.clear();
    held_.clear();
    payload_bytes_ = 0;
}

void SubscriberConnection::on_written(boost::system::error_code ec, std::size_t transferred) {
    if (st_ == State::ended) return;
    hub_.unwatch_lag(this);
    const bool was_lagged = st_ == State::lag_draining;
    settle_batch(ec ? transferred : batch_bytes_);
    st_ = State::idle;
    if (was_lagged || draining_) grace_.cancel();
    if (ec) {
        if ((was_lagged || draining_) && grace_expired_) {
            // The grace ran out and the transport was closed under the write.
            end(was_lagged ? metrics::Reason::lagged : metrics::Reason::upstream_closed);
            return;
        }
        // A failed write leaves nothing to send a close frame on.
        close_transport();
        fail(peer_error_.empty() ? core::os_error_text(ec) : peer_error_);
        return;
    }
    if (replay_next_) *replay_next_ = batch_end_;
    else if (!handed) cursor_ = batch_end_;
    if (was_lagged) {
        finish(metrics::Reason::lagged);
        return;
    }
    if (draining_) {
        finish_with(metrics::Reason::upstream_closed, asio::buffer(kGoingAwayFrame));
        return;
    }
    pump(Resume::after_write);
}

void SubscriberConnection::count_sent(std::size_t messages, std::uint64_t payload) {
    metrics::events_sent_total(sub_.compress).inc(messages);
    metrics::bytes_sent_total(sub_.compress).inc(payload);
}

void SubscriberConnection::read_client() {
    socket_.async_read_some(hub_.discard_buffer(), [self = shared_from_this()](boost::system::error_code ec,
                                                                               std::size_t n) {
        self->contained("client read", [&] { self->on_client_bytes(ec, n); });
    });
}

void SubscriberConnection::on_client_bytes(boost::system::error_code ec, std::size_t n) {
    if (st_ == State::ended || transport_closed_) return;
    if (ec) {
        // The client's end of the stream or a reset: it is gone, as a failed write would
        // show at the next event.
        const bool eof = ec == asio::error::eof;
        peer_error_ = eof ? "connection closed by peer" : core::os_error_text(ec);
        switch (st_) {
            case State::idle:
                // A client that only closed its sending side may still read the close frame.
                if (!eof) close_transport();
                fail(peer_error_);
                break;
            case State::writing:
            case State::lag_draining: close_transport(); break;  // the write ends with peer_error_
            case State::closing:
            case State::ended: break;  // the close frame completes or fails on its own
        }
        return;
    }
    client_bytes_ += n;
    if (client_bytes_ > kClientBytesPerTick) {
        hub_.pause_reader(shared_from_this());
        return;
    }
    read_client();
}

void SubscriberConnection::resume_reading() {
    client_bytes_ = 0;
    if (st_ != State::ended && !transport_closed_) contained("client read", [&] { read_client(); });
}

void SubscriberConnection::log_lag(std::uint64_t missed) {
    VLOG_WARN(log::kWsServer, "subscriber lagged \xe2\x80\x94 slow client", log::unum("lag", missed));
}

void SubscriberConnection::lagged(std::uint64_t missed) {
    log_lag(missed);
    finish(metrics::Reason::lagged);
}

void SubscriberConnection::lagged_in_flight(std::uint64_t missed) {
    st_ = State::lag_draining;
    hub_.stop_feeding(this);
    release_pending();
    log_lag(missed);
    arm_grace();
}

void SubscriberConnection::fail(const std::string& error) {
    VLOG_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error));
    finish(metrics::Reason::send_error);
}

void SubscriberConnection::finish(metrics::Reason reason) { finish_with(reason, asio::buffer(kCloseFrame)); }

void SubscriberConnection::finish_with(metrics::Reason reason, asio::const_buffer frame) {
    reason_ = reason;
    hub_.stop_feeding(this);
    release_pending();
    if (transport_closed_) {
        end(reason);
        return;
    }
    st_ = State::closing;
    arm_grace();
    asio::async_write(socket_, frame,
                      [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          self->grace_.cancel();
                          self->end(self->reason_);
                      });
}

void SubscriberConnection::arm_grace() {
    grace_expired_ = false;
    grace_.expires_after(kCloseGrace);
    grace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->st_ == State::ended) return;
        self->grace_expired_ = true;
        self->close_transport();
    });
}

void SubscriberConnection::close_transport() {
    transport_closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void SubscriberConnection::drain() {
    contained("drain", [&] {
        switch (st_) {
            case State::idle:
                finish_with(metrics::Reason::upstream_closed, asio::buffer(kGoingAwayFrame));
                break;
            case State::writing:
                // on_written closes; a write its client does not take is cut after the grace.
                draining_ = true;
                hub_.stop_feeding(this);
                arm_grace();
                break;
            case State::lag_draining:
            case State::closing:
            case State::ended: break;
        }
    });
}

void SubscriberConnection::abort(metrics::Reason reason) {
    if (st_ == State::ended) return;
    close_transport();
    end(reason);
}

void SubscriberConnection::end(metrics::Reason reason) {
    if (st_ == State::ended) return;
    st_ = State::ended;
    close_transport();
    grace_.cancel();
    metrics::subscribers_connected().dec();
    metrics::subscriber_dropouts_total(reason).inc();
    // Its admission place is free before the line says it is gone.
    state_->admission->release(sub_.peer);
    VLOG_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", metrics::to_string(reason)));
    state_.reset();
    hub_.remove(this);
}

}  // namespace vantrel
