// EventBus: a bounded broadcast ring of sequence-numbered slots, one sender, many receivers.
//
// - send() never waits: it overwrites the oldest slot. Events are immutable shared values,
//   so a receiver's "copy" is a reference count, not a deep copy.
// - A receiver is a cursor (the sequence of the next event it will take). It sees only what
//   is sent after it attached, in send order. One that fell more than `capacity` behind
//   learns how many it missed: missed = head - capacity - cursor; it then continues from the
//   oldest event still held.
// - "Closed" once no sending end is left and the receiver has taken everything.
// - Waiting never polls: a receiver parks a completion handler that the next send (or the
//   last sender going away) posts back to the waiter's own executor.
// - Gates: a receiver that hands events on to others (a subscriber hub) may register as a
//   gate and report how far it has handed them on. send() reports how far the slowest gate
//   is behind, and the sender can then wait, bounded, until the gates have room again. A
//   burst from the producer thus cannot outrun a hub's thread; subscriber lag is decided by
//   each subscriber's own socket, never by when a hub's thread happened to run.
// - The ring is allocated in full when the bus is created; sending allocates nothing in the
//   bus beyond the parked waiters it wakes.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace vantrel {

// The ring size for a configured per-subscriber buffer: the next power of two at or above
// max(buffer, 1024).
std::size_t bus_capacity(std::uint64_t per_subscriber_buffer);

template <class T>
class Broadcast {
    struct State;

public:
    // What one take() found.
    struct Taken {
        enum class Status { events, empty, lagged, closed } status;
        std::uint64_t count = 0;  // events appended (events) or events missed (lagged)
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept
            : state_(std::move(o.state_)), cursor_(o.cursor_), gate_(std::exchange(o.gate_, kNoGate)) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release_gate();
                state_ = std::move(o.state_);
                cursor_ = o.cursor_;
                gate_ = std::exchange(o.gate_, kNoGate);
            }
            return *this;
        }
        ~Receiver() { release_gate(); }

        std::uint64_t cursor() const { return cursor_; }

        // Registers this receiver as a gate (see the header comment), at its cursor. Call once.
        void make_gate() { gate_ = state_->add_gate(cursor_); }
        // A gate: every event before `position` has been handed on.
        void report_gate(std::uint64_t position) { state_->report_gate(gate_, position); }

        // Appends up to `max` available events to `out`, or reports lag or closure.
        Taken take(std::vector<T>& out, std::size_t max) { return state_->take(cursor_, out, max); }

        // Completes (with no arguments) once take() would not return `empty`.
        template <class CompletionToken>
        auto async_wait(CompletionToken&& token) {
            return async_wait_for(1, std::forward<CompletionToken>(token));
        }

        // Completes once at least `count` (>= 1) events are there to take, or the bus closed.
        template <class CompletionToken>
        auto async_wait_for(std::uint64_t count, CompletionToken&& token) {
            return boost::asio::async_initiate<CompletionToken, void()>(
                [this, count](auto handler) {
                    boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                    state_->park(cursor_ + std::max<std::uint64_t>(count, 1),
                                 Waiter(std::move(ex), std::move(handler), this));
                },
                token);
        }

        // Drops this receiver's parked waits without running them.
        void cancel_wait() { state_->unpark(this); }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, std::uint64_t cursor) : state_(std::move(s)), cursor_(cursor) {}
        void release_gate() {
            if (gate_ != kNoGate) state_->drop_gate(gate_);
            gate_ = kNoGate;
        }
        std::shared_ptr<State> state_;
        std::uint64_t cursor_ = 0;
        std::size_t gate_ = kNoGate;
    };

    // A sending end. Copies count as separate senders; the bus closes when the last one goes.
    class Sender {
    public:
        explicit Sender(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
        Sender(const Sender& o) : state_(o.state_) { state_->add_sender(); }
        Sender(Sender&& o) noexcept = default;
        Sender& operator=(Sender o) noexcept {
            std::swap(state_, o.state_);
            return *this;
        }
        ~Sender() {
            if (state_) state_->drop_sender();
        }

        // Returns how many events the slowest gate is behind the head now (0 without gates).
        std::uint64_t send(T value) { return state_->send(std::move(value)); }
        // Blocks the calling thread until every gate is at most `max_behind` events behind
        // the head, or `timeout` passed; true when there is room. Only for a sender that has
        // a thread of its own.
        bool wait_for_room(std::uint64_t max_behind, std::chrono::milliseconds timeout) {
            return state_->wait_for_room(max_behind, timeout);
        }
        Receiver subscribe() const { return Receiver(state_, state_->head()); }
        std::uint64_t head() const { return state_->head(); }
        std::size_t capacity() const { return state_->capacity; }

    private:
        std::shared_ptr<State> state_;
    };

private:
    static constexpr std::size_t kNoGate = std::numeric_limits<std::size_t>::max();
    static constexpr std::uint64_t kFreeGate = std::numeric_limits<std::uint64_t>::max();

    struct Waiter {
        Waiter(boost::asio::any_io_executor ex, boost::asio::any_completion_handler<void()> h, const void* who)
            : executor(std::move(ex)), handler(std::move(h)), owner(who) {}
        // Moved by construction only. Boost 1.81's any_completion_handler wraps the source
        // in a new layer on move assignment (and on copy), so that waiters moved around a
        // vector nest without end; vectors of waiters are rebuilt and swapped instead.
        Waiter(Waiter&&) noexcept = default;
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;
        Waiter& operator=(Waiter&&) = delete;

        boost::asio::any_io_executor executor;  // where the waiter resumes
        boost::asio::any_completion_handler<void()> handler;
        const void* owner;                      // the receiver that parked it
        std::uint64_t wake_at = 0;              // the head that completes it
    };

    // Runs the waiter on its own executor, never inline in the sender.
    static void complete(Waiter w) {
        boost::asio::post(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    struct State {
        explicit State(std::size_t cap) : capacity(cap), mask(cap - 1), ring(cap) {}

        const std::size_t capacity;
        const std::size_t mask;
        mutable std::mutex mu;
        std::vector<T> ring;
        std::uint64_t next = 0;  // sequence of the next event sent
        std::size_t senders = 1;
        std::vector<Waiter> waiters;
        std::vector<std::uint64_t> gates;  // each gate's cursor; kFreeGate for a free slot
        std::condition_variable room;
        std::uint64_t room_wanted = kFreeGate;  // the max_behind a blocked sender waits for

        // Under the lock.
        std::uint64_t slowest_gate_behind() const {
            std::uint64_t oldest = next;
            for (std::uint64_t g : gates)
                if (g != kFreeGate) oldest = std::min(oldest, g);
            return next - oldest;
        }

        std::size_t add_gate(std::uint64_t cursor) {
            std::lock_guard lock(mu);
            for (std::size_t i = 0; i < gates.size(); ++i)
                if (gates[i] == kFreeGate) {
                    gates[i] = cursor;
                    return i;
                }
            gates.push_back(cursor);
            return gates.size() - 1;
        }

        void drop_gate(std::size_t i) {
            {
                std::lock_guard lock(mu);
                gates[i] = kFreeGate;
            }
            room.notify_all();
        }

        bool wait_for_room(std::uint64_t max_behind, std::chrono::milliseconds timeout) {
            std::unique_lock lock(mu);
            room_wanted = max_behind;
            const bool ok = room.wait_for(lock, timeout, [&] { return slowest_gate_behind() <= max_behind; });
            room_wanted = kFreeGate;
            return ok;
        }

        std::uint64_t head() const {
            std::lock_guard lock(mu);
            return next;
        }

        void add_sender() {
            std::lock_guard lock(mu);
            ++senders;
        }

        void drop_sender() {
            std::vector<Waiter> woken;
            {
                std::lock_guard lock(mu);
                if (--senders == 0) woken.swap(waiters);
            }
            for (auto& w : woken) complete(std::move(w));
        }

        std::uint64_t send(T value) {
            std::vector<Waiter> woken;
            std::uint64_t behind;
            {
                std::lock_guard lock(mu);
                std::swap(ring[next & mask], value);  // the displaced event dies outside the lock
                ++next;
                take_due(woken);
                behind = gates.empty() ? 0 : slowest_gate_behind();
            }
            for (auto& w : woken) complete(std::move(w));
            return behind;
        }

        void report_gate(std::size_t gate, std::uint64_t position) {
            bool wake_sender;
            {
                std::lock_guard lock(mu);
                gates[gate] = position;
                wake_sender = room_wanted != kFreeGate && slowest_gate_behind() <= room_wanted;
            }
            if (wake_sender) room.notify_all();
        }

        Taken take(std::uint64_t& cursor, std::vector<T>& out, std::size_t max) {
            std::lock_guard lock(mu);
            if (next > capacity && cursor < next - capacity) {
                const std::uint64_t missed = next - capacity - cursor;
                cursor = next - capacity;
                return {Taken::Status::lagged, missed};
            }
            if (cursor == next) return {senders == 0 ? Taken::Status::closed : Taken::Status::empty, 0};
            std::uint64_t n = std::min<std::uint64_t>(next - cursor, max);
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(ring[(cursor + i) & mask]);
            cursor += n;
            return {Taken::Status::events, n};
        }

        // Under the lock: moves the waiters the head has reached into `woken`.
        void take_due(std::vector<Waiter>& woken) {
            if (waiters.empty()) return;
            bool all = true;
            for (const auto& w : waiters) all = all && w.wake_at <= next;
            if (all) {
                woken.swap(waiters);
                return;
            }
            std::vector<Waiter> waiting;
            for (auto& w : waiters) (w.wake_at <= next ? woken : waiting).push_back(std::move(w));
            waiters.swap(waiting);
        }

        void unpark(const void* owner) {
            std::vector<Waiter> dropped;  // destroyed outside the lock
            std::lock_guard lock(mu);
            std::vector<Waiter> kept;
            for (auto& w : waiters) (w.owner == owner ? dropped : kept).push_back(std::move(w));
            waiters.swap(kept);
        }

        void park(std::uint64_t wake_at, Waiter w) {
            {
                std::lock_guard lock(mu);
                if (wake_at > next && senders > 0) {
                    w.wake_at = wake_at;
                    waiters.push_back(std::move(w));
                    return;
                }
            }
            complete(std::move(w));
        }
    };
};

class PublishedEvent;
// The process's bus: every decoded event, shared read-only by all who take it.
using EventPtr = std::shared_ptr<const PublishedEvent>;
using EventBus = Broadcast<EventPtr>;

}  // namespace vantrel
