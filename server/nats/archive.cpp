// StreamArchive: cursor replays served from the NATS stream.
//
// A seek asks the stream for its state, then for the first message it stored at or after
// kCursorClockMargin before the cursor (whole seconds: the client encodes a start time's
// fraction wrongly), and the replay passes over what precedes the first event whose time_us
// reached the cursor. Chunks of kChunkEvents consecutive numbers are fetched by short-lived
// pull consumers on the archive's threads and cached, so replays of the same range share them.
#include <nats/nats.h>

#include <boost/asio/post.hpp>

#include "server/logging.hpp"
#include "server/nats/stream.hpp"

namespace vantrel::nats {
namespace {

constexpr std::chrono::seconds kRefreshInterval{1};
constexpr std::chrono::milliseconds kRefetchInterval{20};
// One fetch request's wait for messages that are not there: none (the end of the stream).
constexpr std::int64_t kFetchExpiresNs = 2'000'000'000;

Error nats_error(std::string_view what, natsStatus s, jsErrCode jerr = static_cast<jsErrCode>(0)) {
    std::string text = natsStatus_GetText(s);
    if (const char* last = nats_GetLastError(nullptr); last && *last && text != last) text = last;
    if (jerr) text += " (" + std::to_string(static_cast<int>(jerr)) + ")";
    return Error(std::string(what) + ": " + text);
}

// A pull consumer of the stream from `start` (a sequence number, or a time when `by_time`),
// removed with the object.
class PullConsumer {
public:
    static Result<std::unique_ptr<PullConsumer>> open(NatsClient& client, std::uint64_t start_seq,
                                                      std::int64_t start_time_ns) {
        jsCtx* js = client.js();
        if (!js || !client.connected()) return Error("NATS stream unreachable: not connected");
        const config::Nats& cfg = client.config();
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = cfg.stream.c_str();
        if (start_time_ns > 0) {
            so.Config.DeliverPolicy = js_DeliverByStartTime;
            so.Config.OptStartTime = start_time_ns;
        } else {
            so.Config.DeliverPolicy = js_DeliverByStartSequence;
            so.Config.OptStartSeq = std::max<std::uint64_t>(start_seq, 1);
        }
        so.Config.AckPolicy = js_AckNone;
        so.Config.MemoryStorage = true;
        so.Config.Replicas = 1;
        // Left behind only if the process dies mid-fetch; the server removes it soon after.
        so.Config.InactiveThreshold = 30'000'000'000;
        natsSubscription* sub = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        natsStatus s = js_PullSubscribe(&sub, js, cfg.subject.c_str(), nullptr, nullptr, &so, &jerr);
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

// Keeps oldest_seq() current: retention moves it without any replay asking.
void StreamArchive::refresh() {
    if (client_->connected()) (void)stream_state();
    refresh_timer_.expires_after(kRefreshInterval);
    refresh_timer_.async_wait([this](boost::system::error_code ec) {
        if (!ec) refresh();
    });
}

Result<StreamArchive::StreamState> StreamArchive::stream_state() {
    jsCtx* js = client_->js();
    if (!js || !client_->connected()) return Error("NATS stream unreachable: not connected");
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, client_->config().stream.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return nats_error("NATS stream state unavailable", s, jerr);
    StreamState st{si->State.FirstSeq, si->State.LastSeq, si->State.Msgs, si->State.FirstTime, si->State.LastTime};
    jsStreamInfo_Destroy(si);
    oldest_.store(st.msgs == 0 ? st.last_seq + 1 : st.first_seq, std::memory_order_relaxed);
    return st;
}

Result<std::optional<std::uint64_t>> StreamArchive::first_seq_from(std::int64_t start_time_ns) {
    auto consumer = PullConsumer::open(*client_, 0, start_time_ns);
    if (!consumer) return std::move(consumer).error();
    auto got = (*consumer)->fetch(1);
    if (!got) return std::move(got).error();
    if (got->empty()) return std::optional<std::uint64_t>{};
    const std::uint64_t seq = got->front().first;
    natsMsg_Destroy(got->front().second);
    return std::optional<std::uint64_t>{seq};
}

Result<std::int64_t> StreamArchive::time_us_at(std::uint64_t seq) {
    natsMsg* msg = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetMsg(&msg, client_->js(), client_->config().stream.c_str(), seq, nullptr, &jerr);
    if (s != NATS_OK) return nats_error("NATS stream read failed", s, jerr);
    std::string error;
    EventPtr ev = event_from_json(std::string_view(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), error);
    natsMsg_Destroy(msg);
    if (!ev) return Error("NATS stream holds an event that does not decode: " + error);
    return ev->time_us();
}

Result<history::Seek> StreamArchive::seek(std::int64_t cursor_us) {
    auto st = stream_state();
    if (!st) return std::move(st).error();
    history::Seek out;
    out.found = false;  // the replay passes over what precedes the first event at the cursor
    if (st->msgs == 0) {
        out.start = st->last_seq + 1;
        out.complete = st->first_seq <= 1;  // nothing was ever dropped
        return out;
    }
    // Complete when nothing was ever dropped, or the oldest retained event is at or before
    // the cursor.
    if (st->first_seq <= 1) {
        out.complete = true;
    } else {
        std::int64_t oldest_us = 0;
        bool known = false;
        {
            std::lock_guard lock(mu_);
            if (oldest_time_seq_ == st->first_seq) {
                oldest_us = oldest_time_us_;
                known = true;
            }
        }
        if (!known) {
            auto t = time_us_at(st->first_seq);
            if (!t) return std::move(t).error();
            oldest_us = *t;
            std::lock_guard lock(mu_);
            oldest_time_seq_ = st->first_seq;
            oldest_time_us_ = oldest_us;
        }
        out.complete = cursor_us >= oldest_us;
    }
    // Whole seconds before the cursor, less the margin; before the oldest message the
    // stream simply starts at its beginning.
    std::int64_t secs = cursor_us / 1'000'000;
    if (cursor_us < 0 && cursor_us % 1'000'000 != 0) --secs;
    secs -= kCursorClockMargin.count();
    constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (secs > kMaxSecs) secs = kMaxSecs;
    const std::int64_t start_ns = secs <= 0 ? 0 : secs * 1'000'000'000;
    if (start_ns <= st->first_time_ns) {
        out.start = st->first_seq;
    } else if (start_ns > st->last_time_ns) {
        out.start = st->last_seq + 1;
    } else {
        auto first = first_seq_from(start_ns);
        if (!first) return std::move(first).error();
        out.start = first->value_or(st->last_seq + 1);
    }
    return out;
}

Result<std::shared_ptr<const history::Chunk>> StreamArchive::chunk_at(std::uint64_t seq) {
    const std::uint64_t key = seq - seq % kChunkEvents;
    std::lock_guard lock(mu_);
    Slot& slot = chunks_[key];
    if (slot.error) {
        Error e = std::move(*slot.error);
        slot.error.reset();
        return e;
    }
    if (slot.chunk && seq < slot.chunk->end) return slot.chunk;
    // Not fetched yet, or fetched when the stream ended before `seq` (looked at again at
    // most every kRefetchInterval, however many replays wait at the end).
    const auto now = std::chrono::steady_clock::now();
    if (!slot.fetching && (!slot.chunk || now - slot.fetched_at >= kRefetchInterval)) {
        slot.fetching = true;
        slot.fetched_at = now;
        boost::asio::post(pool_, [this, key] { fetch(key); });
    }
    return std::shared_ptr<const history::Chunk>{};
}

void StreamArchive::fetch(std::uint64_t key) {
    const std::uint64_t end = key + kChunkEvents;
    auto chunk = std::make_shared<history::Chunk>();
    chunk->first = key;
    std::optional<Error> error;
    {
        auto consumer = PullConsumer::open(*client_, key, 0);
        if (!consumer) {
            error = std::move(consumer).error();
        } else {
            std::uint64_t next = key;
            while (next < end) {
                auto got = (*consumer)->fetch(static_cast<int>(end - next));
                if (!got) {
                    error = std::move(got).error();
                    break;
                }
                if (got->empty()) break;  // the end of the stream, for now
                for (auto& [seq, msg] : *got) {
                    if (seq < end) {
                        std::string err;
                        const std::string_view json(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
                        if (EventPtr ev = event_from_json(json, err)) {
                            chunk->bytes += json.size();
                            chunk->events.emplace_back(seq, std::move(ev));
                        } else {
                            VLOG_ERROR(log::kNats, "failed to deserialise event from the NATS stream",
                                       log::display("err", err), log::unum("seq", seq));
                        }
                    }
                    next = std::max(next, seq + 1);
                    natsMsg_Destroy(msg);
                }
            }
            // The chunk holds the numbers read: up to the end of the stream, or its own end.
            chunk->end = next;
        }
    }
    std::lock_guard lock(mu_);
    Slot& slot = chunks_[key];
    slot.fetching = false;
    if (error) {
        slot.error = std::move(error);
        return;
    }
    if (slot.chunk) cache_bytes_ -= slot.chunk->bytes;
    else chunk_order_.push_back(key);
    cache_bytes_ += chunk->bytes;
    slot.chunk = std::move(chunk);
    while (cache_bytes_ > kCacheBytes && chunk_order_.size() > 1) {
        auto it = chunks_.find(chunk_order_.front());
        chunk_order_.pop_front();
        if (it == chunks_.end()) continue;
        if (it->second.chunk) cache_bytes_ -= it->second.chunk->bytes;
        if (it->second.fetching) it->second.chunk.reset();
        else chunks_.erase(it);
    }
}

}  // namespace vantrel::nats
