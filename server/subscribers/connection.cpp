#include "server/subscribers/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "core/frame.hpp"
#include "core/os_error.hpp"
#include "core/ws_frame.hpp"
#include "server/history/archive.hpp"
#include "server/logging.hpp"
#include "server/subscribers/hub.hpp"
#include "server/subscribers/lag.hpp"

namespace vantrel {

namespace asio = boost::asio;
namespace ws = core::ws;
using tcp = asio::ip::tcp;

namespace {
// A close frame with no status code and no reason (a lagged subscriber, a failed one), and
// one with code 1001, going away (the server drains).
const std::string kCloseFrame = ws::encode_frame(ws::Opcode::close, {});
const std::string kGoingAwayFrame = ws::encode_frame(ws::Opcode::close, ws::close_payload(1001));
// Options messages up to this size are read on the loop (a few hundred values).
constexpr std::size_t kOptionsReadInline = 16 * 1024;
}  // namespace

SubscriberConnection::SubscriberConnection(SubscriberHub& hub, tcp::socket socket, Subscription sub,
                                           std::shared_ptr<const SubscriberServiceState> state,
                                           std::uint64_t start, std::optional<ReplayStart> replay)
    : hub_(hub), socket_(std::move(socket)), sub_(std::move(sub)), state_(std::move(state)),
      st_(sub_.require_hello ? State::awaiting_hello : replay ? State::replaying : State::live), timer_(hub.loop()),
      cursor_(start) {
    if (replay) {
        replay_.emplace(*replay);
        skip_ = replay->skip;
    }
    if (sub_.require_hello) {
        const ConnectionSettings& c = state_->connections;
        options_ = std::make_unique<Options>();
        options_->tokens = static_cast<double>(c.option_changes_burst);
        options_->refilled = std::chrono::steady_clock::now();
        input_.take_text(c.max_options_bytes);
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
            if (idle() || st_ == State::awaiting_hello) {
                end_after_write(metrics::Reason::send_error, kCloseFrame);
                return;
            }
        } catch (const std::exception&) {
        }
        close_transport();
        end(metrics::Reason::send_error);
    }
}

// --- State and timer ---

void SubscriberConnection::set_state(State s) {
    if (s == st_) return;
    st_ = s;
    update_timer();
}

// What the one timer means follows from the state alone, so that no completion meant for one
// state can act in another: every arming (and every state change) makes earlier completions
// stale.
void SubscriberConnection::update_timer() {
    ++timer_arm_;
    std::chrono::steady_clock::duration after{};
    switch (st_) {
        case State::awaiting_hello: after = state_->connections.hello_timeout; break;
        case State::replay_writing: after = kReplayWatch; break;
        case State::finishing:
        case State::closing: after = kCloseGrace; break;
        case State::replaying:
        case State::live:
        case State::live_writing:
        case State::ended:
            // Live writes come and go by the thousand: the timer is touched only when armed.
            if (timer_armed_) timer_.cancel();
            timer_armed_ = false;
            return;
    }
    timer_armed_ = true;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), arm = timer_arm_](boost::system::error_code ec) {
        if (ec || arm != self->timer_arm_) return;
        self->contained("timer", [&] { self->on_timer(); });
    });
}

void SubscriberConnection::on_timer() {
    switch (st_) {
        case State::awaiting_hello:
            end_options(metrics::OptionsOutcome::timeout, 4408, "options timeout");
            return;
        case State::replay_writing: {
            // A replay's write in flight that retention overtook, or whose client took nothing
            // for the stall limit, is lagged; else it is looked at again.
            check_write_in_flight();
            if (st_ != State::replay_writing) return;
            const auto now = std::chrono::steady_clock::now();
            if (const std::uint64_t taken = client_took(); taken != taken_) {
                taken_ = taken;
                progress_at_ = now;
            }
            if (const auto stall = state_->connections.replay_stall;
                stall.count() > 0 && now - progress_at_ >= stall) {
                const std::uint64_t head = state_->archive->seq_of(hub_.live().head);
                lagged(head > position_ ? head - position_ : 0);
                return;
            }
            update_timer();
            return;
        }
        case State::finishing:
        case State::closing:
            // The write in flight (or the close frame) did not go within the grace: the
            // transport is closed under it, and its completion ends the connection.
            cut_ = true;
            close_transport();
            return;
        case State::replaying:
        case State::live:
        case State::live_writing:
        case State::ended: return;
    }
}

// --- What the hub asks ---

void SubscriberConnection::start() {
    contained("start", [&] {
        // Writes are tried at once and finished asynchronously only when the socket is full.
        socket_.non_blocking(true);
        if (st_ == State::awaiting_hello) update_timer();
        read_client();
        pump(Resume::walk);
    });
}

void SubscriberConnection::on_walk() {
    contained("filtering", [&] { pump(Resume::walk); });
}

void SubscriberConnection::replay_turn() {
    replay_scheduled_ = false;
    if (st_ == State::replaying) contained("replay", [&] { pump(Resume::replay_turn); });
}

void SubscriberConnection::on_hub_lost(std::uint64_t from) {
    if (!handed_ || st_ == State::ended) return;
    contained("filtering", [&] {
        const std::uint64_t oldest = hub_.live().oldest;
        if (st_ == State::live_writing) {
            lagged(oldest > position_ ? oldest - position_ : 0);
            return;
        }
        if (st_ != State::live) return;
        const std::uint64_t position = pending_at_ < pending_.size() ? std::min(pending_[pending_at_], from) : from;
        lagged(oldest > position ? oldest - position : 0);
    });
}

void SubscriberConnection::drain() {
    contained("drain", [&] { end_after_write(metrics::Reason::upstream_closed, kGoingAwayFrame); });
}

void SubscriberConnection::abort(metrics::Reason reason) {
    if (st_ == State::ended) return;
    close_transport();
    end(reason);
}

// --- Reading events ---

// Looks at everything that arrived since the connection's position, and writes what passes
// for as long as the socket takes it at once.
void SubscriberConnection::pump(Resume how) {
    switch (st_) {
        case State::awaiting_hello: return;  // nothing, not even a Pong, before the options
        case State::replaying:
            // A replay reads in turns of its own, never inside the hub's walk, so that a crowd
            // of replays cannot hold up the live subscribers' walk.
            if (how == Resume::walk) schedule_replay(false);
            else pump_replay();
            break;
        case State::live:
            if (handed_) pump_filed(how);
            else pump_scan(how);
            break;
        case State::replay_writing:
        case State::live_writing: check_write_in_flight(); return;
        case State::finishing:
        case State::closing:
        case State::ended: return;
    }
    // A Pong or an acknowledgement that nothing else carried out goes alone.
    flush_control();
}

// Where an idle connection stands: the first event it has not taken.
std::uint64_t SubscriberConnection::idle_position() const {
    if (st_ == State::replaying) return replay_->next_seq();
    if (!handed_) return cursor_;
    return pending_at_ < pending_.size() ? pending_[pending_at_] : hub_.live().head;
}

void SubscriberConnection::flush_control() {
    if (idle() && control_due()) write_now(idle_position());
}

// The lag check of a write in flight: against the bus for a live connection, against
// retention for a replay.
void SubscriberConnection::check_write_in_flight() {
    if (st_ == State::live_writing) {
        const LiveWindow live = hub_.live();
        if (const std::uint64_t missed = lag::missed(position_, live.head, live.capacity)) lagged(missed);
    } else if (st_ == State::replay_writing) {
        if (const std::uint64_t oldest = state_->archive->oldest_seq(); position_ < oldest)
            lagged(oldest - position_);
    }
}

// Writes archived events from the replay's position on, a few batches per turn, until the
// position is near the bus head; then the connection follows the bus from there.
void SubscriberConnection::pump_replay() {
    for (int turn = 0;; ++turn) {
        Replay& r = *replay_;
        const Replay::Step step = r.next(*state_->archive, hub_.live(), turn < kReplayTurns);
        switch (step.kind) {
            case Replay::Step::Kind::join: join_live(step.position); return;
            case Replay::Step::Kind::lagged: lagged(step.missed); return;
            case Replay::Step::Kind::wait_turn: schedule_replay(false); return;
            case Replay::Step::Kind::wait_store: schedule_replay(true); return;
            case Replay::Step::Kind::failed:
                VLOG_ERROR(log::kHistory, "history read failed, closing subscriber",
                           log::display("err", step.error->message()));
                end_after_write(metrics::Reason::send_error, kCloseFrame);
                return;
            case Replay::Step::Kind::send: break;
        }
        std::size_t bytes = 0;
        const auto end = r.batch(step, [&](std::uint64_t seq, const EventPtr& ev) {
            if (full(bytes)) return Replay::Offer::full;
            if (!skip_.passes(seq, ev->time_us()) || !matches_filters(*ev, sub_.collections, sub_.dids))
                return Replay::Offer::skipped;
            switch (add_to_batch(seq, ev, bytes)) {
                case Added::yes: return Replay::Offer::taken;
                case Added::skipped: return Replay::Offer::skipped;
                case Added::batch_ends: return Replay::Offer::full;
                case Added::failed: return Replay::Offer::failed;
            }
            return Replay::Offer::failed;
        });
        if (!end) return;
        if (bufs_.empty()) {
            r.sent(*end, true);
            continue;
        }
        if (!write_now(*end)) {
            r.fell_behind();
            return;
        }
        r.sent(*end, true);
    }
}

// The replay reached the bus: it follows it from `position`.
void SubscriberConnection::join_live(std::uint64_t position) {
    cursor_ = position;
    replay_.reset();
    set_state(State::live);
    pump_scan(Resume::walk);
}

// Another turn of the replay: in the hub's round of replays, or after a short wait when the
// store is behind.
void SubscriberConnection::schedule_replay(bool later) {
    if (replay_scheduled_) return;
    replay_scheduled_ = true;
    hub_.queue_replay(shared_from_this(), later);
}

// A connection that reads the mirror from its own position.
void SubscriberConnection::pump_scan(Resume how) {
    for (;;) {
        // New options take over at their switch point: the acknowledgement goes first there.
        if (switch_pending() && cursor_ >= options_->switch_at) apply_options();
        const LiveWindow live = hub_.live();
        const std::uint64_t limit = switch_pending() ? std::min(live.head, options_->switch_at) : live.head;
        // After a write the position is real; an idle connection has taken everything that
        // arrived, and can only have lost what the hub no longer holds.
        const std::uint64_t floor =
            how == Resume::after_write ? std::max(lag::floor(live.head, live.capacity), live.oldest) : live.oldest;
        if (cursor_ < floor) {
            lagged(floor - cursor_);
            return;
        }
        std::uint64_t seq = cursor_;
        std::size_t bytes = 0;
        while (seq < limit && !full(bytes)) {
            const EventPtr& ev = hub_.at(seq);
            if ((skip_.active() && !skip_.passes(state_->archive->seq_of(seq), ev->time_us())) ||
                !matches_filters(*ev, sub_.collections, sub_.dids)) {
                ++seq;
                continue;
            }
            if (const Added a = add_to_batch(seq, ev, bytes); a == Added::failed) {
                return;
            } else if (a == Added::batch_ends) {
                break;
            }
            ++seq;
        }
        if (bufs_.empty()) {
            cursor_ = std::max(cursor_, seq);
            if (switch_pending() && cursor_ >= options_->switch_at) continue;
            if (hub_.closed() && cursor_ >= live.head) {
                end_after_write(metrics::Reason::upstream_closed, kCloseFrame);
                return;
            }
            // Caught up: a filtered connection is handed its events from here on, once no
            // event can be skipped for the cursor any more.
            if (skip_.active()) skip_.reached(state_->archive->seq_of(cursor_));
            if (filtered() && !skip_.active() && !switch_pending() && cursor_ == live.head) {
                handed_ = true;
                hub_.file(*this);
            }
            return;
        }
        if (!write_now(seq)) return;
        cursor_ = seq;
        how = Resume::after_write;
    }
}

// An idle filed connection writes the events handed to it. Its position is the first of them
// not yet written (or the head when none is left).
void SubscriberConnection::pump_filed(Resume how) {
    for (;;) {
        const LiveWindow live = hub_.live();
        if (pending_at_ == pending_.size()) {
            release_pending();
            if (switch_pending()) {
                // Everything chosen by the old options went out: the new ones take over at
                // the switch point, read from the mirror until the connection is filed again.
                handed_ = false;
                cursor_ = options_->switch_at;
                pump_scan(how);
                return;
            }
            if (hub_.closed() && hub_.all_handed_out())
                end_after_write(metrics::Reason::upstream_closed, kCloseFrame);
            return;
        }
        const std::uint64_t floor =
            how == Resume::after_write ? std::max(lag::floor(live.head, live.capacity), live.oldest) : live.oldest;
        if (const std::uint64_t position = pending_[pending_at_]; position < floor) {
            lagged(floor - position);
            return;
        }
        std::size_t bytes = 0;
        while (pending_at_ < pending_.size() && !full(bytes)) {
            const std::uint64_t seq = pending_[pending_at_];
            if (const Added a = add_to_batch(seq, hub_.at(seq), bytes); a == Added::failed) {
                return;
            } else if (a == Added::batch_ends) {
                break;
            }
            ++pending_at_;
        }
        if (bufs_.empty()) continue;  // every event skipped for its size
        if (!write_now(0)) return;
        how = Resume::after_write;
    }
}

// Most filed connections receive little; what a burst made them hold is given back.
void SubscriberConnection::release_pending() {
    if (pending_.capacity() > 64) std::vector<std::uint64_t>().swap(pending_);
    else pending_.clear();
    pending_at_ = 0;
}

// --- Writing ---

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
    if (max_message_bytes_ != 0 && msg->payload_size() > max_message_bytes_) {
        metrics::events_skipped_max_message_bytes().inc();
        return Added::skipped;
    }
    if (held_.empty()) first_seq_ = seq;
    bufs_.emplace_back(msg->frame().data(), msg->frame().size());
    held_.push_back(ev);
    payload_bytes_ += msg->payload_size();
    bytes += msg->frame().size();
    return Added::yes;
}

const WireMessage* SubscriberConnection::message_of(const PublishedEvent& ev, std::string& error) const {
    return sub_.compress ? ev.binary(error) : &ev.text();
}

// One non-blocking gather write of the batch in bufs_ (a Pong due goes first); true when the
// socket took all of it. Otherwise the rest is written asynchronously (the connection is
// then writing), or the write failed and the connection is ending. `end`: the event after
// the batch's last message (where a connection that reads the mirror or the archive goes on).
bool SubscriberConnection::write_now(std::uint64_t end) {
    batch_control_ = 0;
    if (control_due()) {
        control_.clear();
        if (input_.pong_due()) control_ = input_.take_pong();
        if (options_ && !options_->ack_due.empty()) {
            control_ += options_->ack_due;
            options_->ack_due.clear();
        }
        bufs_.insert(bufs_.begin(), asio::buffer(control_));
        batch_control_ = control_.size();
    }
    batch_bytes_ = batch_control_;
    for (std::size_t i = batch_control_ ? 1 : 0; i < bufs_.size(); ++i) batch_bytes_ += bufs_[i].size();
    batch_end_ = end;
    // Where it stands while the write is in flight: at the event after the first message's,
    // or, with only a Pong in flight, where it stood.
    position_ = held_.empty() ? idle_position() : lag::position_writing(first_seq_);

    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(bufs_, ec);
    if (!ec) handed_bytes_ += n;
    if (!ec && n == batch_bytes_) {
        settle_batch(n);
        return true;
    }
    const State writing_state = st_ == State::replaying ? State::replay_writing : State::live_writing;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        set_state(writing_state);  // as if it had failed in flight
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
    set_state(writing_state);
    if (st_ == State::replay_writing) {
        progress_at_ = std::chrono::steady_clock::now();
        taken_ = client_took();
    }
    if (handed_) hub_.watch_lag(*this, lag::lagged_at(position_, hub_.live().capacity));
    asio::async_write(
        socket_, rest_,
        [self = shared_from_this()](boost::system::error_code e, std::size_t n) {
            self->handed_bytes_ += n;
            self->contained("batch write", [&] { self->on_written(e, self->written_now_ + n); });
        });
    return false;
}

// What the client has acknowledged of this connection's bytes so far: what was handed to the
// socket less what its send queue still holds. It moves whenever the client reads, however
// seldom the socket has room enough to take more.
std::uint64_t SubscriberConnection::client_took() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) queued = 0;
    return handed_bytes_ - static_cast<std::uint64_t>(std::max(queued, 0));
}

// Counts every message of the batch that the socket took whole, then forgets the batch.
void SubscriberConnection::settle_batch(std::size_t transferred) {
    std::size_t whole = 0;
    std::uint64_t payload = 0;
    if (transferred >= batch_bytes_) {
        whole = held_.size();
        payload = payload_bytes_;
    } else if (transferred > batch_control_) {
        transferred -= batch_control_;
        std::string unused;
        const std::size_t first = batch_control_ ? 1 : 0;
        for (; whole < held_.size() && transferred >= bufs_[first + whole].size(); ++whole) {
            transferred -= bufs_[first + whole].size();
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
    hub_.watch_lag(*this, 0);
    settle_batch(ec ? transferred : batch_bytes_);
    if (ec) {
        if (st_ == State::finishing && cut_) {
            // The grace ran out and the transport was closed under the write.
            end(reason_);
            return;
        }
        // A failed write leaves nothing to send a close frame on.
        close_transport();
        reason_ = metrics::Reason::send_error;
        VLOG_DEBUG(log::kWsServer, "subscriber send failed, closing",
                   log::display("err", peer_error_.empty() ? core::os_error_text(ec) : peer_error_));
        end(metrics::Reason::send_error);
        return;
    }
    switch (st_) {
        case State::finishing: send_close(); return;
        case State::replay_writing:
            replay_->sent(batch_end_, false);
            set_state(State::replaying);
            break;
        case State::live_writing:
            if (!handed_) cursor_ = batch_end_;
            set_state(State::live);
            break;
        default: return;
    }
    pump(Resume::after_write);
}

void SubscriberConnection::count_sent(std::size_t messages, std::uint64_t payload) {
    metrics::events_sent_total(sub_.compress).inc(messages);
    metrics::bytes_sent_total(sub_.compress).inc(payload);
}

// --- The client's side ---

// The loop's connections share one read buffer, so bytes are read only in the handler that
// consumes them: wait until the socket is readable, then read it (non-blocking) and handle what
// came at once. A read started with async_read_some may fill the buffer well before its handler
// runs, and another connection's read would overwrite it meanwhile.
void SubscriberConnection::read_client() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
        self->contained("client read", [&] {
            if (self->st_ == State::ended || self->transport_closed_) return;
            std::size_t n = 0;
            if (!ec) {
                n = self->socket_.read_some(self->hub_.read_buffer(), ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    self->read_client();
                    return;
                }
            }
            self->on_client_bytes(ec, n);
        });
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
            case State::awaiting_hello:
            case State::replaying:
            case State::live:
                // A client that only closed its sending side may still read the close frame.
                if (!eof) close_transport();
                fail(peer_error_);
                break;
            case State::replay_writing:
            case State::live_writing:
            case State::finishing: close_transport(); break;  // the write ends with peer_error_
            case State::closing:
            case State::ended: break;  // the close frame completes or fails on its own
        }
        return;
    }
    input_.feed(std::string_view(static_cast<const char*>(hub_.read_buffer().data()), n));
    take_options();
    if (const auto& ending = input_.ending()) {
        if (options_ && ending->reason == metrics::Reason::protocol_error) {
            switch (ending->code) {
                case 1009: metrics::options_total(metrics::OptionsOutcome::too_large).inc(); break;
                case 1003: metrics::options_total(metrics::OptionsOutcome::binary).inc(); break;
                case 1007: metrics::options_total(metrics::OptionsOutcome::invalid_utf8).inc(); break;
                default: break;
            }
        }
        // Nothing more is read: the close frame goes after the write in flight.
        end_after_write(ending->reason, ending->frame);
        return;
    }
    flush_control();
    // Writing the acknowledgement or a Pong may have found the client gone, and ended the
    // connection (its state is let go then).
    if (st_ == State::ended) return;
    client_bytes_ += n;
    // A whole options message waits for the one before it to take over: nothing more is read
    // until it is taken (take_options), so a client that sends message after message while it
    // does not read holds one of them here, not all it sent.
    if (input_.message_waiting()) {
        read_held_ = true;
        return;
    }
    read_on();
}

// Reads on within the tick's budget: an options message of the largest size may arrive within
// a second; other clients are read at the small rate.
void SubscriberConnection::read_on() {
    if (client_bytes_ > std::max<std::uint64_t>(kClientBytesPerTick, options_ ? state_->connections.max_options_bytes : 0)) {
        hub_.pause_reading(shared_from_this());
        return;
    }
    read_client();
}

void SubscriberConnection::resume_reading() {
    client_bytes_ = 0;
    if (st_ != State::ended && !transport_closed_ && !input_.ending() && !read_held_)
        contained("client read", [&] { read_client(); });
}

// --- The options protocol (requireHello) ---

// Messages are taken one at a time, in order: the next waits until the one before took over.
void SubscriberConnection::take_options() {
    if (!options_) return;
    Options& o = *options_;
    while (!o.reading && !o.next && !input_.ending() && st_ != State::ended) {
        auto message = input_.take_message();
        if (!message) break;
        // The change bucket: the rate, and a burst (the first message counts).
        const ConnectionSettings& c = state_->connections;
        const auto now = std::chrono::steady_clock::now();
        o.tokens = std::min(static_cast<double>(c.option_changes_burst),
                            o.tokens + c.option_changes_per_sec * std::chrono::duration<double>(now - o.refilled).count());
        o.refilled = now;
        if (o.tokens < 1) {
            end_options(metrics::OptionsOutcome::too_many_changes, 4429, "too many option changes");
            return;
        }
        o.tokens -= 1;
        // Reading, sorting and hashing thousands of values takes milliseconds: a large message
        // is read off the loop, and only the swap happens on it.
        if (message->size() > kOptionsReadInline && state_->options_pool) {
            o.reading = true;
            asio::post(*state_->options_pool, [self = shared_from_this(), text = std::move(*message),
                                               limits = c.option_limits]() mutable {
                auto parsed = parse_options_message(text, limits);
                asio::post(self->hub_.loop(), [self, parsed = std::move(parsed)]() mutable {
                    self->contained("options", [&] {
                        self->options_->reading = false;
                        self->accept_options(std::move(parsed));
                        self->take_options();
                    });
                });
            });
            break;
        }
        accept_options(parse_options_message(*message, c.option_limits));
    }
    // The message reading waited for was taken: the client is read again.
    if (read_held_ && !input_.message_waiting() && !input_.ending() && st_ != State::ended && !transport_closed_) {
        read_held_ = false;
        read_on();
    }
}

void SubscriberConnection::accept_options(Result<SubscriberOptions> parsed) {
    switch (st_) {
        case State::finishing:
        case State::closing:
        case State::ended: return;
        default: break;
    }
    if (!parsed) {
        end_options(metrics::OptionsOutcome::bad_options, 4400, parsed.error().message());
        return;
    }
    const std::uint64_t bytes = parsed->filter_bytes();
    if (!state_->reserve_filter_bytes(bytes)) {
        end_options(metrics::OptionsOutcome::bad_options, 4400, "bad options: the server's filter budget is exhausted");
        return;
    }
    Options& o = *options_;
    ++o.accepted;
    metrics::options_total(metrics::OptionsOutcome::accepted).inc();
    VLOG_DEBUG(log::kWsServer, "subscriber options accepted", log::unum("seq", o.accepted),
               log::unum("collections", parsed->collections.size()), log::unum("dids", parsed->dids.size()));
    const std::string ack = options_ack(o.accepted, *parsed, core::MAX_FRAME_BYTES,
                                        o.accepted == 1 ? std::optional<std::string_view>(sub_.replay_answer)
                                                        : std::nullopt);
    o.ack = ws::encode_frame(ws::Opcode::text, ack);
    o.next = std::move(*parsed);
    o.next_filter_bytes = bytes;
    switch (st_) {
        case State::awaiting_hello:
            // The stream starts now: a replay from its cursor, or the live stream from here.
            apply_options();
            if (replay_) {
                set_state(State::replaying);
            } else {
                cursor_ = hub_.live().head;
                set_state(State::live);
            }
            pump(Resume::walk);
            break;
        case State::replaying:
        case State::replay_writing:
            // A replay changes from its current position on.
            apply_options();
            flush_control();
            break;
        case State::live:
        case State::live_writing:
            // What the hub holds now was chosen by the old options; the new ones take over
            // from the head on. A filed connection is taken out of the index (it is handed
            // everything before the head first) and reads the mirror again after the switch.
            o.switch_at = handed_ ? hub_.scan_again(*this) : hub_.live().head;
            if (st_ == State::live) pump(Resume::walk);
            break;
        default: break;
    }
}

// The new options are in force: the acknowledgement goes out before anything they choose.
void SubscriberConnection::apply_options() {
    Options& o = *options_;
    sub_.collections = std::move(o.next->collections);
    sub_.dids = std::move(o.next->dids);
    max_message_bytes_ = o.next->max_message_bytes.value_or(0);
    state_->release_filter_bytes(o.filter_bytes);
    o.filter_bytes = std::exchange(o.next_filter_bytes, 0);
    o.ack_due = std::move(o.ack);
    o.next.reset();
    // A message that came while this one waited for its switch point is taken now (after the
    // walk or write under way), not when the client next sends something.
    if (input_.message_waiting())
        asio::post(hub_.loop(), [self = shared_from_this()] { self->contained("options", [&] { self->take_options(); }); });
}

void SubscriberConnection::end_options(metrics::OptionsOutcome outcome, std::uint16_t code, std::string_view why) {
    metrics::options_total(outcome).inc();
    input_.end(metrics::Reason::protocol_error, code, why);
    const auto& ending = *input_.ending();
    end_after_write(ending.reason, ending.frame);
}

// --- Ending ---

void SubscriberConnection::lagged(std::uint64_t missed) {
    VLOG_WARN(log::kWsServer, "subscriber lagged \xe2\x80\x94 slow client", log::unum("lag", missed));
    end_after_write(metrics::Reason::lagged, kCloseFrame);
}

void SubscriberConnection::fail(const std::string& error) {
    VLOG_DEBUG(log::kWsServer, "subscriber send failed, closing", log::display("err", error));
    end_after_write(metrics::Reason::send_error, kCloseFrame);
}

void SubscriberConnection::end_after_write(metrics::Reason reason, std::string frame) {
    switch (st_) {
        case State::awaiting_hello:
        case State::replaying:
        case State::live:
        case State::replay_writing:
        case State::live_writing: break;
        case State::finishing:
        case State::closing:
        case State::ended: return;  // the first ending stands
    }
    reason_ = reason;
    close_frame_ = std::move(frame);
    hub_.unfile(*this);
    release_pending();
    if (writing()) {
        set_state(State::finishing);
        return;
    }
    send_close();
}

void SubscriberConnection::send_close() {
    if (transport_closed_) {
        end(reason_);
        return;
    }
    set_state(State::closing);
    asio::async_write(socket_, asio::buffer(close_frame_),
                      [self = shared_from_this()](boost::system::error_code, std::size_t) {
                          self->end(self->reason_);
                      });
}

void SubscriberConnection::close_transport() {
    transport_closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void SubscriberConnection::end(metrics::Reason reason) {
    if (st_ == State::ended) return;
    set_state(State::ended);
    close_transport();
    metrics::subscribers_connected().dec();
    state_->connected.fetch_sub(1, std::memory_order_relaxed);
    metrics::subscriber_dropouts_total(reason).inc();
    // Its admission place is free before the line says it is gone.
    state_->admission->release(sub_.peer);
    if (options_) state_->release_filter_bytes(options_->filter_bytes + options_->next_filter_bytes);
    VLOG_INFO(log::kWsServer, "subscriber disconnected", log::text("reason", metrics::to_string(reason)));
    state_.reset();
    hub_.remove(*this);
}

}  // namespace vantrel
