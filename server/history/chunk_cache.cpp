#include "server/history/chunk_cache.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace vantrel::history {

ChunkCache::Answer ChunkCache::ask(std::uint64_t seq, Clock::time_point now) {
    stand(seq, now);
    auto after = slots_.upper_bound(seq);
    if (after != slots_.begin()) {
        auto& [first, slot] = *std::prev(after);
        if (slot.chunk && slot.chunk->first <= seq && seq < slot.chunk->end) {
            slot.read_at = now;
            return {slot.chunk, std::nullopt, std::nullopt};
        }
        // A fetch in flight from before `seq` brings it.
        if (slot.fetching && first < seq && seq < slot.fetch_end) return {};
    }
    auto [it, inserted] = slots_.try_emplace(seq);
    Slot& slot = it->second;
    if (slot.error) {
        Answer out{nullptr, std::nullopt, std::move(slot.error)};
        slots_.erase(it);
        return out;
    }
    if (slot.fetching) return {};
    // Fetched when the stream ended at `seq` (the chunk is empty): looked at again only after
    // a while, however many replays wait there.
    if (slot.chunk && now - slot.fetched_at < kRefetchInterval) return {};
    if (fetches_ >= kMaxFetches || !make_room(seq, now)) {
        if (inserted) slots_.erase(it);
        return {};
    }
    const auto next = std::next(it);
    const std::uint64_t most = seq > std::numeric_limits<std::uint64_t>::max() - limits_.chunk_events
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : seq + limits_.chunk_events;
    slot.fetch_end = next == slots_.end() ? most : std::min(most, next->first);
    slot.fetching = true;
    slot.fetched_at = now;
    ++fetches_;
    return {nullptr, Fetch{seq, slot.fetch_end, generation_}, std::nullopt};
}

void ChunkCache::landed(const Fetch& fetch, std::shared_ptr<const Chunk> chunk, Clock::time_point now) {
    if (fetch.generation != generation_) return;
    --fetches_;
    // A slot being fetched is never dropped.
    Slot& slot = slots_[fetch.first];
    slot.fetching = false;
    if (slot.chunk) bytes_ -= slot.chunk->bytes;
    bytes_ += chunk->bytes;
    slot.chunk = std::move(chunk);
    slot.fetched_at = now;
    slot.read_at = now;
    trim_slots(now);
}

void ChunkCache::failed(const Fetch& fetch, Error error) {
    if (fetch.generation != generation_) return;
    --fetches_;
    Slot& slot = slots_[fetch.first];
    slot.fetching = false;
    if (slot.chunk) bytes_ -= slot.chunk->bytes;
    slot.chunk.reset();
    slot.error = std::move(error);
}

void ChunkCache::clear() {
    slots_.clear();
    readers_.clear();
    bytes_ = 0;
    fetches_ = 0;
    ++generation_;
}

// The replay that stood nearest below `seq`, in a chunk that reaches `seq`, has read its way
// to `seq`: it stands there now. Any other request is a replay of its own (the count of
// replays in a chunk is what matters, not which is which).
void ChunkCache::stand(std::uint64_t seq, Clock::time_point now) {
    if (auto at = readers_.upper_bound(seq); at != readers_.begin()) {
        const auto before = std::prev(at);
        bool moved = before->first == seq;
        if (!moved) {
            if (auto s = slots_.upper_bound(before->first); s != slots_.begin()) {
                const auto& chunk = std::prev(s)->second.chunk;
                moved = chunk && chunk->first <= before->first && before->first < chunk->end && seq <= chunk->end;
            }
        }
        if (moved) readers_.erase(before);
    }
    readers_.emplace(seq, now);
    if (readers_.size() > kMaxReaders) forget_gone_readers(now);
}

bool ChunkCache::held(const Slot& slot, Clock::time_point now) const {
    if (slot.fetching) return true;
    if (!slot.chunk) return false;
    for (auto r = readers_.lower_bound(slot.chunk->first); r != readers_.end() && r->first < slot.chunk->end; ++r)
        if (now - r->second < kReaderGone) return true;
    return false;
}

// How far the nearest replay before `first` has to go to reach it; the greatest number when
// none stands before it (nobody will read it).
std::uint64_t ChunkCache::way_to(std::uint64_t first, Clock::time_point now) const {
    for (auto r = readers_.lower_bound(first); r != readers_.begin();) {
        --r;
        if (now - r->second < kReaderGone) return first - r->first;
    }
    return std::numeric_limits<std::uint64_t>::max();
}

// Drops chunks nobody stands in until one more fetch fits: first those no replay will reach,
// then those the replays before them are farthest from (needed last), least recently read
// first among equals.
bool ChunkCache::make_room(std::uint64_t keep, Clock::time_point now) {
    forget_gone_readers(now);
    while (bytes_ + (fetches_ + 1) * limits_.chunk_bytes > limits_.cache_bytes) {
        auto victim = slots_.end();
        std::uint64_t victim_way = 0;
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            const Slot& s = it->second;
            if (it->first == keep || !s.chunk || s.chunk->bytes == 0 || held(s, now)) continue;
            const std::uint64_t way = way_to(it->first, now);
            if (victim == slots_.end() || way > victim_way ||
                (way == victim_way && s.read_at < victim->second.read_at)) {
                victim = it;
                victim_way = way;
            }
        }
        if (victim == slots_.end()) return false;
        bytes_ -= victim->second.chunk->bytes;
        slots_.erase(victim);
    }
    return true;
}

// Beyond kMaxSlots (empty chunks where replays waited at the stream's end, mostly), the least
// recently read that nobody stands in go.
void ChunkCache::trim_slots(Clock::time_point now) {
    while (slots_.size() > kMaxSlots) {
        auto victim = slots_.end();
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (held(it->second, now)) continue;
            if (victim == slots_.end() || it->second.read_at < victim->second.read_at) victim = it;
        }
        if (victim == slots_.end()) return;
        if (victim->second.chunk) bytes_ -= victim->second.chunk->bytes;
        slots_.erase(victim);
    }
}

void ChunkCache::forget_gone_readers(Clock::time_point now) {
    std::erase_if(readers_, [&](const auto& r) { return now - r.second >= kReaderGone; });
}

}  // namespace vantrel::history
