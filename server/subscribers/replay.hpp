// Replay: a cursor subscription's road through the archive until it joins the live stream.
//
// A subscription with a cursor starts in the archive (the history store or the NATS stream)
// where the seek answered, reads it at its own pace in turns of a few batches, and joins the
// bus once it is near enough the head: from then on it follows the bus from the position of
// its next archived event, with no gap and no repeat (Archive maps the numbers both ways).
// Every decision on that road is taken here, from numbers and what the archive answers, so
// that it can be tested without sockets:
//
// - join when the next event is within an eighth of the bus capacity of the head (half of it
//   when the store has nothing more yet), and the client took its last batch at once; a
//   client that is still behind keeps reading the archive, at its own pace;
// - lagged when retention dropped what the replay still has to read, or when a hole appears
//   in a range promised complete (so that the client learns of it when it resumes);
// - a hole the answer announced ("truncated") is passed over, and so are numbers that hold no
//   event to miss (a message on the stream that is not an event of this server's);
// - wait when the store has not caught up with what the hub holds yet;
// - fail when the archive cannot be read.
//
// The replay is not subject to the bus lag rule while it reads the archive; the connection
// bounds how long a client may take nothing (its stall limit) instead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "server/bus/published_event.hpp"
#include "server/history/archive.hpp"

namespace vantrel {

// Events before a cursor that no stored event had reached: those published before the
// subscription was admitted (sequence numbers below `until`) are passed over while their
// time_us is below the cursor, up to the first that is not; what is published later is never
// passed over.
class CursorSkip {
public:
    CursorSkip() = default;
    CursorSkip(std::int64_t below_us, std::uint64_t until) : below_us_(below_us), until_(until) {}

    bool active() const { return below_us_.has_value(); }
    // Whether the event at archive number `seq` counts; the first that counts ends the skip.
    bool passes(std::uint64_t seq, std::int64_t time_us) {
        if (!below_us_) return true;
        if (seq >= until_ || time_us >= *below_us_) {
            below_us_.reset();
            return true;
        }
        return false;
    }
    // Once the reader stands at `seq`, nothing published before the admission is left to pass over.
    void reached(std::uint64_t seq) {
        if (below_us_ && seq >= until_) below_us_.reset();
    }

private:
    std::optional<std::int64_t> below_us_;
    std::uint64_t until_ = 0;
};

// Where a subscription with a cursor begins, in the archive's numbers.
struct ReplayStart {
    std::uint64_t seq;       // the first event to consider
    CursorSkip skip;
    bool complete = false;   // what the answer said ("complete" or "truncated")
};

// The bus as the hub holds it: events from `oldest` to `head` (positions), of `capacity`.
struct LiveWindow {
    std::uint64_t oldest;
    std::uint64_t head;
    std::uint64_t capacity;
};

class Replay {
public:
    explicit Replay(const ReplayStart& start) : next_(start.seq), complete_(start.complete) {}

    struct Step {
        enum class Kind {
            join,        // follow the bus from `position`
            send,        // write events of `chunk` from `index` on, stopping before number `end`
            wait_turn,   // this turn is over: the next one comes in the hub's next round
            wait_store,  // the store has not caught up with the hub: look again shortly
            lagged,      // `missed` events are gone before the replay could read them
            failed,      // the archive could not be read: `error`
        } kind;
        std::uint64_t position = 0;
        std::shared_ptr<const history::Chunk> chunk = {};
        std::size_t index = 0;
        std::uint64_t end = 0;
        std::uint64_t missed = 0;
        std::optional<Error> error = {};
    };

    // The next step from the replay's position. `may_send`: this turn may write another batch.
    Step next(history::Archive& archive, const LiveWindow& live, bool may_send);

    // How one event of a send step fares in the batch being made.
    enum class Offer {
        taken,    // in the batch
        skipped,  // not for this subscriber
        full,     // the batch is full: this event starts the next one
        failed,   // its message could not be made (the connection ends)
    };
    // Offers the events of a send step, in order, to `offer(seq, const EventPtr&) -> Offer`;
    // a batch ends before a number missing from the chunk too (the next step finds the gap).
    // Returns the number the batch ends before (for sent()), or nullopt after `failed`.
    template <class OfferFn>
    std::optional<std::uint64_t> batch(const Step& step, OfferFn&& offer) const;

    // The events before `end` went out; `at_once`: the client took the batch without waiting.
    void sent(std::uint64_t end, bool at_once) {
        next_ = end;
        kept_up_ = at_once;
    }
    // A batch of a send step is not taken at once; the client has not caught up.
    void fell_behind() { kept_up_ = false; }

    // The first archive number not yet taken.
    std::uint64_t next_seq() const { return next_; }
    bool complete() const { return complete_; }

private:
    std::uint64_t next_;
    bool complete_;
    bool kept_up_ = true;  // the last batch went out at once
};

template <class OfferFn>
std::optional<std::uint64_t> Replay::batch(const Step& step, OfferFn&& offer) const {
    std::uint64_t expect = next_;
    const auto& events = step.chunk->events;
    for (std::size_t i = step.index; i < events.size(); ++i) {
        const auto& [seq, ev] = events[i];
        if (seq >= step.end) break;
        if (seq != expect) return expect;
        switch (offer(seq, ev)) {
            case Offer::taken:
            case Offer::skipped: expect = seq + 1; break;
            case Offer::full: return seq;
            case Offer::failed: return std::nullopt;
        }
    }
    // Numbers missing after the chunk's last event start the next batch.
    return std::min(step.end, expect);
}

}  // namespace vantrel
