// SequenceMap: which event number of the NATS stream the event at each bus position has.
//
// The publishing node numbers the events it puts in the stream (batch.hpp; a stream written
// one event per message is numbered by the stream's sequence numbers); the bus numbers the
// events it carries. Both keep
// the same order, but their numbers do not move together everywhere: an edge that resumes
// after the stream dropped events it had not read yet skips numbers, and a publishing node
// that could not publish some events has bus positions the stream never saw. The map is a
// list of segments, each one a bus position and the sequence number from which the numbers
// advance together; a new segment starts where they stop doing so. Beyond the last recorded
// event the numbers are taken to go on advancing together (what a publishing node expects
// for events whose acknowledgement has not arrived yet).
//
// Written by one thread at a time, in position order; read by any (under its mutex: reads
// happen at handshakes and when a replay joins the bus, not per event). The same parts keep
// beside it what the recent stream messages hold (MessageIndex).
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "server/nats/message_index.hpp"

namespace vantrel::nats {

class SequenceMap {
public:
    // The event at `position` has sequence number `seq` (and so, until told otherwise, do
    // those after it, one by one).
    void record(std::uint64_t position, std::uint64_t seq) {
        std::lock_guard lock(mu_);
        next_ = seq + 1;
        if (!segments_.empty()) {
            const Segment& last = segments_.back();
            if (position >= last.position && last.seq + (position - last.position) == seq) return;
            if (position == last.position) {
                segments_.back().seq = seq;
                return;
            }
        }
        segments_.push_back({position, seq});
        // Old segments are only read for positions the bus has long dropped.
        if (segments_.size() > kMaxSegments) segments_.erase(segments_.begin(), segments_.begin() + kMaxSegments / 2);
    }

    // The event at `position`, not there yet, is expected to take number `seq`.
    void expect(std::uint64_t position, std::uint64_t seq) {
        record(position, seq);
        std::lock_guard lock(mu_);
        next_ = seq;
    }

    // The stream's numbers start over (it was created anew).
    void reset() {
        messages_.clear();
        std::lock_guard lock(mu_);
        segments_.clear();
        next_ = 0;
    }

    MessageIndex& messages() { return messages_; }
    const MessageIndex& messages() const { return messages_; }

    // The number after the last one recorded, or the one expected (0: none).
    std::uint64_t next() const {
        std::lock_guard lock(mu_);
        return next_;
    }

    bool empty() const {
        std::lock_guard lock(mu_);
        return segments_.empty();
    }

    std::uint64_t seq_of(std::uint64_t position) const {
        std::lock_guard lock(mu_);
        if (segments_.empty()) return position;
        auto it = std::upper_bound(segments_.begin(), segments_.end(), position,
                                   [](std::uint64_t p, const Segment& s) { return p < s.position; });
        if (it == segments_.begin()) {
            // Before the first segment: numbers counted back from it, never below 1.
            const Segment& first = segments_.front();
            const std::uint64_t back = first.position - position;
            return first.seq > back ? first.seq - back : 1;
        }
        --it;
        return it->seq + (position - it->position);
    }

    // The first position whose sequence number is `seq` or later.
    std::uint64_t position_of(std::uint64_t seq) const {
        std::lock_guard lock(mu_);
        if (segments_.empty()) return seq;
        // The last segment starting at or below `seq`; the numbers of a segment stop at the
        // next one's position.
        auto it = std::upper_bound(segments_.begin(), segments_.end(), seq,
                                   [](std::uint64_t s, const Segment& g) { return s < g.seq; });
        if (it == segments_.begin()) {
            const Segment& first = segments_.front();
            const std::uint64_t back = first.seq - seq;
            return first.position > back ? first.position - back : 0;
        }
        auto next = it;
        --it;
        const std::uint64_t pos = it->position + (seq - it->seq);
        return next == segments_.end() ? pos : std::min(pos, next->position);
    }

private:
    struct Segment {
        std::uint64_t position;
        std::uint64_t seq;
    };
    static constexpr std::size_t kMaxSegments = 4096;

    mutable std::mutex mu_;
    std::vector<Segment> segments_;
    std::uint64_t next_ = 0;
    MessageIndex messages_;
};

}  // namespace vantrel::nats
