#include "server/subscribers/replay.hpp"

#include <limits>

namespace vantrel {

Replay::Step Replay::next(history::Archive& archive, const LiveWindow& live, bool may_send) {
    using Kind = Step::Kind;
    for (;;) {
        // The hub holds every event from live.oldest on; a replay that joined the bus there
        // would be open to the lag rule at once, so it reads the archive until it is within
        // an eighth of the bus of the head (or, when the store has nothing more yet, within
        // half of it).
        const std::uint64_t live_from = archive.seq_of(live.oldest);
        const std::uint64_t head = archive.seq_of(live.head);
        auto behind_head = [&](std::uint64_t n) { return std::max(live_from, head - std::min(head, n)); };
        // A client whose last batch did not go out at once has not caught up, however near
        // the head its position is.
        const std::uint64_t join_at =
            kept_up_ ? behind_head(live.capacity / 8) : std::numeric_limits<std::uint64_t>::max();
        auto join = [&] { return Step{Kind::join, archive.position_of(next_)}; };
        auto lagged = [](std::uint64_t missed) {
            Step s{Kind::lagged};
            s.missed = missed;
            return s;
        };

        if (next_ >= join_at) return join();
        if (const std::uint64_t oldest = archive.oldest_seq(); next_ < oldest) return lagged(oldest - next_);
        if (!may_send) return Step{Kind::wait_turn};

        auto found = archive.chunk_at(next_);
        if (!found) {
            Step s{Kind::failed};
            s.error = std::move(found).error();
            return s;
        }
        // Events from next_ to gap_end are missing from the archive: a hole, or (with no
        // chunk) not stored yet. Returns the step, or nullopt when the hole was passed over.
        auto gap = [&](std::uint64_t gap_end) -> std::optional<Step> {
            if (next_ >= live_from) return join();  // the hub still holds them
            if (!complete_) {
                next_ = gap_end;  // announced: "truncated"
                return std::nullopt;
            }
            return lagged(gap_end - next_);  // appeared after the replay was promised complete
        };
        if (!*found) {
            // Nothing archived from here yet: join when there is nothing else to wait for, or
            // when the client keeps up and is near enough the head; else look again shortly.
            if (next_ >= head || (kept_up_ && next_ >= behind_head(live.capacity / 2))) return join();
            if (archive.writes_failing()) {
                // What lies between the archive and the hub is not being archived.
                if (auto s = gap(live_from)) return std::move(*s);
                continue;
            }
            return Step{Kind::wait_store};
        }
        const std::shared_ptr<const history::Chunk>& chunk = *found;
        const auto it = std::lower_bound(chunk->events.begin(), chunk->events.end(), next_,
                                         [](const auto& e, std::uint64_t s) { return e.first < s; });
        const std::uint64_t present = it == chunk->events.end() ? chunk->end : it->first;
        if (present > next_) {
            // Numbers that hold no event to miss (a stream message that is not an event of
            // this server's) are passed over; missing events are a gap.
            if (!chunk->missing_in(next_, present)) {
                next_ = std::min(present, join_at);
                continue;
            }
            if (auto s = gap(std::min(present, join_at))) return std::move(*s);
            continue;
        }
        Step s{Kind::send};
        s.chunk = chunk;
        s.index = static_cast<std::size_t>(it - chunk->events.begin());
        s.end = std::min(chunk->end, join_at);
        return s;
    }
}

}  // namespace vantrel
