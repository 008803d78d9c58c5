// MessageIndex: what each recent message of the NATS stream holds (the number of its first
// event, how many, its marks), as the node's own stream parts saw the messages go by: the
// publisher as its batches are acknowledged, the source as it delivers them. A seek then
// bisects without reading whole batches from NATS, and a replay's chunk finds the message that
// holds its first number without a search. It covers the last kMaxMessages consecutive stream
// numbers it was told of; anything else is read from the stream.
//
// Written by one thread at a time, in stream order; read by any, under its mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "server/nats/client.hpp"

namespace vantrel::nats {

class MessageIndex {
public:
    struct Entry {
        std::uint64_t number = 0;  // of its first event
        std::uint64_t count = 0;   // events it holds (0: not known here)
        Marks marks;
        bool marked = false;       // carries marks (a message of this server's publishing node)
        bool known = false;        // seen; else a stream number skipped over
        std::uint64_t end() const { return number + count; }
    };
    // Messages kept: ~40 bytes each, ~5 MiB; at 200 batches/s the last ~11 minutes.
    static constexpr std::size_t kMaxMessages = 1u << 17;
    // A jump in stream numbers larger than this starts the index afresh.
    static constexpr std::uint64_t kMaxGap = 1024;

    void add(std::uint64_t seq, const BatchHead& head, const std::optional<Marks>& marks) {
        std::lock_guard lock(mu_);
        if (entries_.empty() || seq < base_ || seq > base_ + entries_.size() + kMaxGap) {
            entries_.clear();
            base_ = seq;
        }
        Entry e{head.number, head.count, marks.value_or(Marks{}), marks.has_value(), true};
        if (seq < base_ + entries_.size()) {
            entries_[seq - base_] = e;
            return;
        }
        while (base_ + entries_.size() < seq) {
            // Skipped numbers take the place after the one before, holding nothing.
            const std::uint64_t after = entries_.empty() ? head.number : entries_.back().end();
            entries_.push_back(Entry{after, 0, {}, false, false});
        }
        entries_.push_back(e);
        while (entries_.size() > kMaxMessages) {
            entries_.pop_front();
            ++base_;
        }
    }

    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }

    // Message `seq`, when it was seen.
    std::optional<Entry> at(std::uint64_t seq) const {
        std::lock_guard lock(mu_);
        if (seq < base_ || seq >= base_ + entries_.size() || !entries_[seq - base_].known) return std::nullopt;
        return entries_[seq - base_];
    }

    // The stream number of the message holding event `number`, or of the first message after
    // it; nullopt when the index does not reach back to it or forward past it.
    std::optional<std::uint64_t> locate(std::uint64_t number) const {
        std::lock_guard lock(mu_);
        if (entries_.empty() || number < entries_.front().number || number >= entries_.back().end())
            return std::nullopt;
        auto it = std::partition_point(entries_.begin(), entries_.end(),
                                       [&](const Entry& e) { return e.number <= number; });
        --it;
        const std::uint64_t seq = base_ + static_cast<std::uint64_t>(it - entries_.begin());
        return number < it->end() ? seq : seq + 1;
    }

private:
    mutable std::mutex mu_;
    std::deque<Entry> entries_;
    std::uint64_t base_ = 0;  // the stream number of entries_.front()
};

}  // namespace vantrel::nats
