// StreamArchive: cursor replays served from the NATS stream.
//
// A seek bisects the retained messages on their running greatest time_us (kMaxTimeHeader):
// exact whatever the order of the events' times and the clocks, and never a start by time
// (the client encodes a start time's fraction wrongly). Chunks of up to kChunkEvents
// consecutive numbers (and kChunkBytes) are fetched by short-lived pull consumers on the
// archive's threads, from where replays ask, and cached, so replays of a range share them.
// A request the server does not answer within kAnswerWait marks it as not answering
// (NatsClient::answered), and nothing else waits on it until the periodic refresh is
// answered again: a stalled server costs a cursor request at most one such wait.
#include <nats/nats.h>

#include <limits>

#include <boost/asio/post.hpp>

#include "server/logging.hpp"
#include "server/nats/stream.hpp"

namespace vantrel::nats {
namespace {

constexpr std::chrono::seconds kRefreshInterval{1};
constexpr std::chrono::milliseconds kRefetchInterval{20};
// Replay chunks: at most this many bytes of events, read this many messages per request;
// and at most this many chunks cached.
constexpr std::size_t kChunkBytes = 4u << 20;
constexpr std::uint64_t kFetchBatch = 64;
constexpr std::size_t kMaxSlots = 4096;
// Messages without marks looked through before one with them stands for them.
constexpr std::uint64_t kMarksScan = 64;
// One fetch request's wait for messages that are not there: none (the end of the stream).
constexpr std::int64_t kFetchExpiresNs = 2'000'000'000;
// A seek's requests all end within this, or it is refused: a cursor request holds a
// subscriber place meanwhile (and the listener waits 2 s at most).
constexpr std::chrono::milliseconds kSeekDeadline{1'500};

using Clock = std::chrono::steady_clock;

Error nats_error(std::string_view what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
    std::string text = error_text(s);
    if (jerr) text += " (" + std::to_string(static_cast<int>(jerr)) + ")";
    return Error(std::string(what) + ": " + text);
}

// The wait of one request: kAnswerWait, or less when `deadline` comes first.
std::int64_t wait_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp<std::int64_t>(left.count(), 1, kAnswerWait.count());
}

// Whether requests may be sent: the connection is up and the server answers.
std::optional<Error> unreachable(const NatsClient& client) {
    if (!client.js() || !client.connected()) return Error("NATS stream unreachable: not connected");
    if (!client.answering())
        return Error("NATS stream unreachable: the NATS server did not answer within " +
                     std::to_string(kAnswerWait.count()) + " ms");
    return std::nullopt;
}

// What a request's outcome says of the server: a timeout, that it does not answer; anything
// it replied, that it does.
void note_answer(NatsClient& client, natsStatus s, jsErrCode jerr) {
    if (s == NATS_TIMEOUT) client.answered(false);
    else if (s == NATS_OK || jerr) client.answered(true);
}

// A pull consumer of the stream from sequence number `start_seq`, removed with the object.
class PullConsumer {
public:
    static Result<std::unique_ptr<PullConsumer>> open(NatsClient& client, std::uint64_t start_seq) {
        if (auto e = unreachable(client)) return std::move(*e);
        const config::Nats& cfg = client.config();
        jsOptions o;
        jsOptions_Init(&o);
        o.Wait = kAnswerWait.count();
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = cfg.stream.c_str();
        so.Config.DeliverPolicy = js_DeliverByStartSequence;
        so.Config.OptStartSeq = std::max<std::uint64_t>(start_seq, 1);
        so.Config.AckPolicy = js_AckNone;
        so.Config.MemoryStorage = true;
        so.Config.Replicas = 1;
        // Left behind only if the process dies mid-fetch; the server removes it soon after.
        so.Config.InactiveThreshold = 30'000'000'000;
        natsSubscription* sub = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_PullSubscribe(&sub, client.js(), cfg.subject.c_str(), nullptr, &o, &so, &jerr);
        note_answer(client, s, jerr);
        if (s != NATS_OK) return nats_error("NATS stream read failed", s, jerr);
        return std::unique_ptr<PullConsumer>(new PullConsumer(sub));
    }
    ~PullConsumer() {
        natsSubscription_Unsubscribe(sub_);
        natsSubscription_Destroy(sub_);
    }

    // Up to `batch` messages, as many as the stream has now; each with its sequence number.
    Result<std::vector<std::pair<std::uint64_t, natsMsg*>>> fetch(int batch) {
        jsFetchRequest req;
        jsFetchRequest_Init(&req);
        req.Batch = batch;
        req.NoWait = true;
        req.Expires = kFetchExpiresNs;
        natsMsgList list{};
        natsStatus s = natsSubscription_FetchRequest(&list, sub_, &req);
        std::vector<std::pair<std::uint64_t, natsMsg*>> out;
        if (s == NATS_NOT_FOUND || s == NATS_TIMEOUT) return out;  // nothing (more) yet
        if (s != NATS_OK) return nats_error("NATS stream read failed", s);
        for (int i = 0; i < list.Count; ++i) {
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, list.Msgs[i]) != NATS_OK) continue;
            out.emplace_back(meta->Sequence.Stream, list.Msgs[i]);
            list.Msgs[i] = nullptr;
            jsMsgMetaData_Destroy(meta);
        }
        natsMsgList_Destroy(&list);
        return out;
    }

private:
    explicit PullConsumer(natsSubscription* sub) : sub_(sub) {}
    natsSubscription* sub_;
};

}  // namespace

StreamArchive::StreamArchive(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map,
                             std::function<bool()> dropping)
    : client_(std::move(client)), map_(std::move(map)), dropping_(std::move(dropping)),
      refresh_timer_(pool_.get_executor()) {}

StreamArchive::~StreamArchive() { stop(); }

void StreamArchive::start() {
    boost::asio::post(pool_, [this] { refresh(); });
}

void StreamArchive::stop() {
    boost::asio::post(pool_, [this] { refresh_timer_.cancel(); });
    pool_.stop();
    pool_.join();
}

// Keeps oldest_seq() current (retention moves it without any replay asking), and looks
// again at a server that did not answer.
void StreamArchive::refresh() {
    if (client_->connected()) (void)stream_state(Clock::now() + kAnswerWait, true);
    refresh_timer_.expires_after(kRefreshInterval);
    refresh_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) refresh();
    });
}

Result<StreamArchive::StreamState> StreamArchive::stream_state(Clock::time_point deadline, bool probe) {
    // The refresh asks even a server that did not answer: that is how it is seen answering again.
    if (auto e = unreachable(*client_); e && !(probe && client_->js() && client_->connected())) return std::move(*e);
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait_ms(deadline);
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, client_->js(), client_->config().stream.c_str(), &o, &jerr);
    note_answer(*client_, s, jerr);
    if (s != NATS_OK) return nats_error("NATS stream state unavailable", s, jerr);
    StreamState st{si->State.FirstSeq, si->State.LastSeq, si->State.Msgs, si->State.FirstTime, si->State.LastTime};
    jsStreamInfo_Destroy(si);
    oldest_.store(st.msgs == 0 ? st.last_seq + 1 : st.first_seq, std::memory_order_relaxed);
    return st;
}

Result<std::optional<Marks>> StreamArchive::marks_at(std::uint64_t seq, Clock::time_point deadline) {
    if (Clock::now() >= deadline)
        return Error("NATS stream seek did not finish within " + std::to_string(kSeekDeadline.count()) + " ms");
    if (auto e = unreachable(*client_)) return std::move(*e);
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = wait_ms(deadline);
    natsMsg* msg = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&msg, client_->js(), client_->config().stream.c_str(), seq, &o, &jerr);
    note_answer(*client_, s, jerr);
    if (s != NATS_OK) {
        if (jerr == JSNoMessageFoundErr) return std::optional<Marks>{};
        return nats_error("NATS stream read failed", s, jerr);
    }
    std::optional<Marks> marks = marks_of(msg);
    natsMsg_Destroy(msg);
    return marks;
}

// The marks of the first message at or after `seq` (or at or before it, `backward`) that
// has them, within kMarksScan messages and [lo, hi); nullopt when there is none. Messages
// without marks are gone to retention, or hold no event (published by someone else): the
// nearest that has marks stands for them.
Result<std::optional<Marks>> StreamArchive::marks_near(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi,
                                                       bool backward, Clock::time_point deadline) {
    for (std::uint64_t n = 0; n < kMarksScan && seq >= lo && seq < hi; ++n) {
        auto m = marks_at(seq, deadline);
        if (!m) return std::move(m).error();
        if (*m) return m;
        if (backward) {
            if (seq == 0) break;
            --seq;
        } else {
            ++seq;
        }
    }
    return std::optional<Marks>{};
}

// The first message whose running greatest time_us reached the cursor, by bisection over
// the retained numbers (a few dozen reads for millions of messages). That greatest counts
// the events the publishing node could not publish too, so the event the cursor names is
// that message, or one of those lost just before it.
Result<history::Seek> StreamArchive::seek(std::int64_t cursor_us) {
    // Until the node knows which stream number its bus positions have, it cannot tell where
    // a replay would join the bus.
    if (map_->empty()) return Error("NATS stream not attached yet");
    const auto deadline = Clock::now() + kSeekDeadline;
    auto st = stream_state(deadline, false);
    if (!st) return std::move(st).error();
    history::Seek out;
    if (st->msgs == 0) {
        // Nothing retained: complete when nothing was ever dropped either.
        out.start = st->last_seq + 1;
        out.complete = st->last_seq == 0;
        return out;
    }
    const std::uint64_t first_seq = std::max<std::uint64_t>(st->first_seq, 1);
    const std::uint64_t end = st->last_seq + 1;
    std::uint64_t lo = first_seq;
    std::uint64_t hi = end;  // the answer lies in [lo, hi]; `end` = none reached it
    std::optional<Marks> found;  // of the answer
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        auto m = marks_near(mid, mid, hi, false, deadline);
        if (!m) return std::move(m).error();
        if (!*m || (*m)->max_time_us >= cursor_us) {
            hi = mid;
            if (*m) found = **m;
        } else {
            lo = mid + 1;
        }
    }
    out.start = lo;
    out.found = lo < end;
    // Retention: complete when nothing was ever dropped, or every dropped event's time_us is
    // below the cursor: the running greatest at the oldest retained message bounds them (it
    // counts that message too, so a cursor at or below it is taken as truncated).
    if (first_seq <= 1) {
        out.complete = true;
    } else {
        auto first = marks_near(first_seq, first_seq, end, false, deadline);
        if (!first) return std::move(first).error();
        out.complete = *first && (*first)->max_time_us < cursor_us;
    }
    // Events the publishing node could not publish: one lost just before the answer that
    // reached the cursor (the answer's greatest lost time tells: those before had to be
    // below it), or any lost after the answer.
    if (out.complete && out.found) {
        if (!found) {
            auto m = marks_near(out.start, out.start, end, false, deadline);
            if (!m) return std::move(m).error();
            found = *m;
        }
        auto last = marks_near(st->last_seq, first_seq, end, true, deadline);
        if (!last) return std::move(last).error();
        if (found && (found->lost_max_time_us >= cursor_us || (*last && (*last)->lost > found->lost)))
            out.complete = false;
    }
    return out;
}

Result<std::shared_ptr<const history::Chunk>> StreamArchive::chunk_at(std::uint64_t seq) {
    std::lock_guard lock(mu_);
    // A chunk begins where a replay asked for one, usually where the previous chunk ended,
    // so replays of the same range share them.
    if (auto it = chunks_.upper_bound(seq); it != chunks_.begin()) {
        --it;
        if (it->second.chunk && seq < it->second.chunk->end && seq >= it->second.chunk->first) return it->second.chunk;
    }
    auto [it, inserted] = chunks_.try_emplace(seq);
    if (inserted) chunk_order_.push_back(seq);
    Slot& slot = it->second;
    if (slot.error) {
        Error e = std::move(*slot.error);
        chunks_.erase(it);
        return e;
    }
    // Not fetched yet, or fetched when the stream ended at `seq` (looked at again at most
    // every kRefetchInterval, however many replays wait at the end).
    const auto now = std::chrono::steady_clock::now();
    if (!slot.fetching && (!slot.chunk || now - slot.fetched_at >= kRefetchInterval)) {
        slot.fetching = true;
        slot.fetched_at = now;
        boost::asio::post(pool_, [this, seq] { fetch(seq); });
    }
    evict_locked();
    return std::shared_ptr<const history::Chunk>{};
}

// Up to kChunkEvents numbers from `key`, or kChunkBytes of events, or the stream's end.
void StreamArchive::fetch(std::uint64_t key) {
    const std::uint64_t end = key + kChunkEvents;
    auto chunk = std::make_shared<history::Chunk>();
    chunk->first = key;
    std::optional<Error> error;
    {
        auto consumer = PullConsumer::open(*client_, key);
        if (!consumer) {
            error = std::move(consumer).error();
        } else {
            std::uint64_t next = key;
            while (next < end && chunk->bytes < kChunkBytes) {
                auto got = (*consumer)->fetch(static_cast<int>(std::min<std::uint64_t>(end - next, kFetchBatch)));
                if (!got) {
                    error = std::move(got).error();
                    break;
                }
                if (got->empty()) break;  // the end of the stream, for now
                for (auto& [seq, msg] : *got) {
                    if (seq < end && chunk->bytes < kChunkBytes) {
                        std::string err;
                        const std::string_view json(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
                        if (EventPtr ev = event_from_json(json, err)) {
                            chunk->bytes += json.size();
                            chunk->events.emplace_back(seq, std::move(ev));
                        } else {
                            VLOG_ERROR(log::kNats, "failed to deserialise event from the NATS stream",
                                       log::display("err", err), log::unum("seq", seq));
                        }
                        next = std::max(next, seq + 1);
                    }
                    natsMsg_Destroy(msg);
                }
            }
            // The chunk holds the numbers read.
            chunk->end = next;
        }
    }
    std::lock_guard lock(mu_);
    auto [it, inserted] = chunks_.try_emplace(key);
    if (inserted) chunk_order_.push_back(key);
    Slot& slot = it->second;
    slot.fetching = false;
    if (error) {
        slot.error = std::move(error);
        return;
    }
    if (slot.chunk) cache_bytes_ -= slot.chunk->bytes;
    cache_bytes_ += chunk->bytes;
    slot.chunk = std::move(chunk);
    evict_locked();
}

// Oldest first, beyond the cache's budget in bytes or in slots.
void StreamArchive::evict_locked() {
    while ((cache_bytes_ > kCacheBytes || chunks_.size() > kMaxSlots) && chunk_order_.size() > 1) {
        auto it = chunks_.find(chunk_order_.front());
        chunk_order_.pop_front();
        if (it == chunks_.end()) continue;
        if (it->second.chunk) cache_bytes_ -= it->second.chunk->bytes;
        if (it->second.fetching) {
            it->second.chunk.reset();
            chunk_order_.push_back(it->first);  // still wanted: its fetch will land there
        } else {
            chunks_.erase(it);
        }
        if (chunk_order_.size() <= 1) break;
    }
}

// The stream was deleted and created again: its numbers start over, and nothing cached or
// mapped before means anything in it.
void StreamArchive::forget() {
    std::lock_guard lock(mu_);
    chunks_.clear();
    chunk_order_.clear();
    cache_bytes_ = 0;
}

}  // namespace vantrel::nats
