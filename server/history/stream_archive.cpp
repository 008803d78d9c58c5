// StreamArchive: cursor replays served from the NATS stream.
//
// Numbers: a message holds a batch of events (nats/batch.hpp), and the archive's sequence
// numbers are the events' numbers. A seek bisects the retained messages on their running
// greatest time_us (kMaxTimeHeader): exact whatever the order of the events' times and the
// clocks, and never a start by time (the client encodes a start time's fraction wrongly); in
// the batch found, the first event whose time_us reached the cursor is the start. Chunks of up
// to kStreamChunks.chunk_events consecutive event numbers (and the cache's chunk_bytes) are
// fetched by short-lived pull consumers on the archive's threads, from where replays ask,
// starting at the message that holds the chunk's first number (where an earlier read saw it
// start, else found by bisection on the numbers); ChunkCache decides what stays and which
// fetch starts. A request the server does not answer within kAnswerWait marks it as not
// answering (NatsClient::answered), and nothing else waits on it until the periodic refresh
// is answered again: a stalled server costs a cursor request at most one such wait.
#include <nats/nats.h>

#include <limits>

#include <boost/asio/post.hpp>

#include "server/logging.hpp"
#include "server/history/stream_archive.hpp"

namespace vantrel::history {

// The NATS client's names, as this part is one of its users.
using namespace nats;

namespace {

constexpr std::chrono::seconds kRefreshInterval{1};
// A seek's requests all end within this, or it is refused: a cursor request holds a
// subscriber place meanwhile (and the listener waits 2 s at most).
constexpr std::chrono::milliseconds kSeekDeadline{1'500};
// Messages read per fetch request at most, and in the first request of a chunk (the events'
// size is not known yet: a chunk of large events takes few of them).
constexpr int kFetchBatch = 64;
constexpr int kFirstFetchBatch = 1;
// Messages without marks looked through before one with them stands for them.
constexpr std::uint64_t kMarksScan = 64;
// Message starts kept for finding chunks (16 bytes each and a map node); half go when full.
constexpr std::size_t kMaxStarts = 1u << 16;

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

    struct Message {
        std::uint64_t seq;
        std::uint64_t pending;  // messages in the stream after it, when it was sent
        natsMsg* msg;
    };
    // Up to `batch` messages, as many as the stream has now.
    Result<std::vector<Message>> fetch(int batch) {
        jsFetchRequest req;
        jsFetchRequest_Init(&req);
        req.Batch = batch;
        req.NoWait = true;
        // Never waited for when the stream holds what is asked for (the chunk's fetch asks
        // for no more than that): the bound of a server that stopped answering mid-fetch.
        req.Expires = std::chrono::duration_cast<std::chrono::nanoseconds>(kAnswerWait).count();
        natsMsgList list{};
        natsStatus s = natsSubscription_FetchRequest(&list, sub_, &req);
        std::vector<Message> out;
        if (s == NATS_NOT_FOUND || s == NATS_TIMEOUT) return out;  // nothing (more) yet
        if (s != NATS_OK) return nats_error("NATS stream read failed", s);
        for (int i = 0; i < list.Count; ++i) {
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, list.Msgs[i]) != NATS_OK) continue;
            out.push_back({meta->Sequence.Stream, meta->NumPending, list.Msgs[i]});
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
    if (client_->connected()) {
        if (auto st = stream_state(Clock::now() + kAnswerWait, true)) refresh_oldest(st->first_seq, st->msgs);
    }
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
    last_seq_.store(st.last_seq, std::memory_order_relaxed);
    return st;
}

Result<StreamArchive::Msg> StreamArchive::message_at(std::uint64_t seq, Clock::time_point deadline) {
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
        if (jerr == JSNoMessageFoundErr) return Msg{};
        return nats_error("NATS stream read failed", s, jerr);
    }
    return Msg(msg);
}

Result<std::optional<Marks>> StreamArchive::marks_at(std::uint64_t seq, Clock::time_point deadline) {
    auto msg = message_at(seq, deadline);
    if (!msg) return std::move(msg).error();
    if (!*msg) return std::optional<Marks>{};
    return marks_of(msg->get());
}

// The first message at or after `seq` (or at or before it, `backward`) that has marks, within
// kMarksScan messages and [lo, hi); nullopt when there is none. Messages without marks are
// gone to retention, or hold no event (published by someone else): the nearest that has
// marks stands for them.
Result<std::optional<StreamArchive::Marked>> StreamArchive::marked_near(std::uint64_t seq, std::uint64_t lo,
                                                                        std::uint64_t hi, bool backward,
                                                                        Clock::time_point deadline) {
    for (std::uint64_t n = 0; n < kMarksScan && seq >= lo && seq < hi; ++n) {
        // What the node saw go by needs no read.
        if (auto e = map_->messages().at(seq)) {
            if (e->marked) return std::optional<Marked>(Marked{seq, e->marks, BatchHead{e->number, e->count, true}, Msg{}});
        } else if (auto msg = message_at(seq, deadline); !msg) {
            return std::move(msg).error();
        } else if (*msg) {
            if (auto marks = marks_of(msg->get())) {
                const BatchHead head = batch_head(msg->get(), seq);
                note_message(head.number, seq, head.end());
                return std::optional<Marked>(Marked{seq, *marks, head, std::move(*msg)});
            }
        }
        if (backward) {
            if (seq == 0) break;
            --seq;
        } else {
            ++seq;
        }
    }
    return std::optional<Marked>{};
}

Result<std::optional<Marks>> StreamArchive::marks_near(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi,
                                                       bool backward, Clock::time_point deadline) {
    auto m = marked_near(seq, lo, hi, backward, deadline);
    if (!m) return std::move(m).error();
    if (!*m) return std::optional<Marks>{};
    return std::optional<Marks>((*m)->marks);
}

void StreamArchive::note_message(std::uint64_t number, std::uint64_t seq, std::uint64_t end) {
    std::lock_guard lock(starts_mu_);
    starts_[number] = Start{seq, end};
    if (starts_.size() > kMaxStarts) starts_.erase(starts_.begin(), std::next(starts_.begin(), kMaxStarts / 2));
}

// Where message starts noted before say, else by bisection over the retained messages on the
// numbers they carry (a message without them, on its stream number).
Result<std::uint64_t> StreamArchive::locate(std::uint64_t number, Clock::time_point deadline) {
    if (auto seq = map_->messages().locate(number)) return *seq;
    {
        std::lock_guard lock(starts_mu_);
        auto it = starts_.upper_bound(number);
        if (it != starts_.begin()) {
            --it;
            if (number < it->second.end) return it->second.seq;
            if (number == it->second.end) return it->second.seq + 1;
        }
    }
    auto st = stream_state(deadline, false);
    if (!st) return std::move(st).error();
    std::uint64_t lo = std::max<std::uint64_t>(st->first_seq, 1);
    std::uint64_t hi = st->last_seq;  // the greatest message whose first number is <= number lies in [lo, hi]
    if (st->msgs == 0 || hi < lo) return st->last_seq + 1;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        auto msg = message_at(mid, deadline);
        if (!msg) return std::move(msg).error();
        // A message gone meanwhile: the ones after it stand for it.
        const std::uint64_t first = *msg ? batch_head(msg->get(), mid).number : mid;
        if (first <= number) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// The number of the first retained message, oldest_seq(): looked up when retention moved the
// stream's first message.
void StreamArchive::refresh_oldest(std::uint64_t first_seq, std::uint64_t msgs) {
    if (msgs == 0) {
        const std::uint64_t next = map_->next();
        if (next > 0) oldest_.store(std::max(oldest_.load(std::memory_order_relaxed), next), std::memory_order_relaxed);
        return;
    }
    if (first_seq == oldest_first_seq_) return;
    if (auto e = map_->messages().at(first_seq)) {
        oldest_first_seq_ = first_seq;
        oldest_.store(e->number, std::memory_order_relaxed);
        return;
    }
    auto msg = message_at(first_seq, Clock::now() + kAnswerWait);
    if (!msg || !*msg) return;  // looked at again at the next refresh
    oldest_first_seq_ = first_seq;
    oldest_.store(batch_head(msg->get(), first_seq).number, std::memory_order_relaxed);
}

// The index of the first event of a batch whose time_us is `cursor_us` or more (0 when none).
static std::uint64_t first_reaching(natsMsg* msg, const BatchHead& head, std::int64_t cursor_us) {
    const std::string_view body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    auto events = split_batch(body, head.count);
    if (!events) return 0;
    for (std::size_t i = 0; i < events->size(); ++i) {
        std::string err;
        if (EventPtr ev = event_from_json((*events)[i], err); ev && ev->time_us() >= cursor_us) return i;
    }
    return 0;
}

// The first message whose running greatest time_us reached the cursor, by bisection over
// the retained numbers (a few dozen reads for millions of messages). That greatest counts
// the events the publishing node could not publish too, so the event the cursor names is
// that message, or one of those lost just before it.
Result<Seek> StreamArchive::seek(std::int64_t cursor_us) {
    // Until the node knows which stream number its bus positions have, it cannot tell where
    // a replay would join the bus.
    if (map_->empty()) return Error("NATS stream not attached yet");
    const auto deadline = Clock::now() + kSeekDeadline;
    auto st = stream_state(deadline, false);
    if (!st) return std::move(st).error();
    Seek out;
    if (st->msgs == 0) {
        // Nothing retained: complete when nothing was ever dropped either. The start is the
        // number the next event takes.
        out.start = map_->next() > 0 ? map_->next() : st->last_seq + 1;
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
    // In the batch found, the first event that reached the cursor; when none did (an event
    // the publishing node lost just before one of them did), the batch's first. Past the
    // last batch: the number after it.
    std::optional<Marked> at;
    if (lo < end) {
        auto m = marked_near(lo, lo, end, false, deadline);
        if (!m) return std::move(m).error();
        at = std::move(*m);
    }
    out.found = at.has_value();
    if (at) {
        found = at->marks;
        if (!at->msg) {
            auto msg = message_at(at->seq, deadline);
            if (!msg) return std::move(msg).error();
            at->msg = std::move(*msg);
        }
        out.start = at->head.number + (at->msg ? first_reaching(at->msg.get(), at->head, cursor_us) : 0);
    } else {
        auto last = marked_near(st->last_seq, first_seq, end, true, deadline);
        if (!last) return std::move(last).error();
        out.start = *last ? (*last)->head.end() : st->last_seq + 1;
    }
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

Result<std::shared_ptr<const Chunk>> StreamArchive::chunk_at(std::uint64_t seq) {
    ChunkCache::Answer a;
    {
        std::lock_guard lock(mu_);
        a = cache_.ask(seq, Clock::now());
    }
    if (a.error) return std::move(*a.error);
    if (a.fetch) boost::asio::post(pool_, [this, f = *a.fetch] { fetch(f); });
    return std::move(a.chunk);
}

void StreamArchive::fetch(const ChunkCache::Fetch& f) {
    auto chunk = read_chunk(f.first, f.end);
    std::lock_guard lock(mu_);
    if (chunk) cache_.landed(f, std::move(*chunk), Clock::now());
    else cache_.failed(f, std::move(chunk).error());
}

// Events numbered [first, end), up to the cache's chunk_bytes of them, or up to the stream's
// end. Never asks for more than the stream holds: a fetch of messages that are not there
// waits for the request's expiry.
Result<std::shared_ptr<const Chunk>> StreamArchive::read_chunk(std::uint64_t first, std::uint64_t end) {
    const std::size_t max_bytes = kStreamChunks.chunk_bytes;
    auto chunk = std::make_shared<Chunk>();
    chunk->first = first;
    chunk->end = first;
    const auto deadline = Clock::now() + kAnswerWait;
    if (first >= map_->next()) {
        // Past what the node has seen in the stream: look at the stream's end before
        // opening a consumer.
        auto st = stream_state(deadline, false);
        if (!st) return std::move(st).error();
        if (st->msgs == 0) return std::shared_ptr<const Chunk>(std::move(chunk));
        auto last = marked_near(st->last_seq, std::max<std::uint64_t>(st->first_seq, 1), st->last_seq + 1, true,
                                deadline);
        if (!last) return std::move(last).error();
        if (!*last || (*last)->head.end() <= first) return std::shared_ptr<const Chunk>(std::move(chunk));
    }
    auto start_seq = locate(first, deadline);
    if (!start_seq) return std::move(start_seq).error();
    if (*start_seq > last_seq_.load(std::memory_order_relaxed)) {
        auto st = stream_state(deadline, false);
        if (!st) return std::move(st).error();
        if (st->last_seq < *start_seq || st->msgs == 0) return std::shared_ptr<const Chunk>(std::move(chunk));
    }
    auto consumer = PullConsumer::open(*client_, *start_seq);
    if (!consumer) return std::move(consumer).error();
    std::uint64_t next = first;     // the number after the last event taken (or passed over)
    std::uint64_t running = 0;      // the number after the last numbered message read
    std::size_t messages = 0, message_bytes = 0, message_events = 0;
    std::uint64_t left = 1;         // messages the stream holds after the last one read
    int batch = kFirstFetchBatch;
    bool more = true;
    while (more) {
        auto got = (*consumer)->fetch(batch);
        if (!got) return std::move(got).error();
        if (got->empty()) break;  // the end of the stream, for now
        for (auto& [seq, pending, raw] : *got) {
            Msg msg(raw);
            if (!more) continue;
            const std::string_view body(natsMsg_GetData(raw), static_cast<std::size_t>(natsMsg_GetDataLength(raw)));
            const BatchHead head = batch_head(raw, seq);
            ++messages;
            message_bytes += body.size();
            message_events += static_cast<std::size_t>(std::min<std::uint64_t>(head.count, kBatchMaxEvents));
            left = pending;
            if (pending == 0) more = false;  // nothing after it in the stream yet
            // Someone else's message among numbered ones holds no number (nats_source.cpp).
            if (!head.numbered && head.number < running) continue;
            running = head.end();
            if (head.end() <= first) continue;  // before the chunk (a search lands at or before it)
            if (head.number >= end) {
                // Past the chunk's numbers: the next chunk's.
                next = std::max(next, end);
                more = false;
                continue;
            }
            note_message(head.number, seq, head.end());
            if (!chunk->events.empty() && chunk->bytes + body.size() > max_bytes) {
                // The next chunk's, whole.
                next = std::max(next, std::min(head.number, end));
                more = false;
                continue;
            }
            auto events = split_batch(body, head.count);
            if (!events) {
                VLOG_ERROR(log::kNats, "NATS stream message does not hold the events it announces, skipped",
                           log::unum("events", head.count), log::unum("bytes", body.size()), log::unum("seq", seq));
                next = std::max(next, std::min(head.end(), end));
                continue;
            }
            for (std::size_t i = 0; i < events->size(); ++i) {
                const std::uint64_t number = head.number + i;
                if (number < first) continue;
                const std::string_view json = (*events)[i];
                // Past the chunk's numbers: the next chunk's.
                if (number >= end) {
                    next = std::max(next, std::min(number, end));
                    more = false;
                    break;
                }
                std::string err;
                if (EventPtr ev = event_from_json(json, err)) {
                    chunk->bytes += json.size();
                    chunk->events.emplace_back(number, std::move(ev));
                } else {
                    VLOG_ERROR(log::kNats, "failed to deserialise event from the NATS stream", log::display("err", err),
                               log::unum("seq", seq));
                }
                next = number + 1;
            }
            if (more) next = std::max(next, std::min(head.end(), end));
            if (next >= end) more = false;
        }
        // As many messages as the bytes left hold, at the size of the messages so far; none
        // when not one more would fit (a message fetched and not taken is read again by the
        // next chunk).
        if (more && messages > 0) {
            const std::size_t average = std::max<std::size_t>(1, message_bytes / messages);
            const std::size_t left_bytes = max_bytes - std::min(max_bytes, chunk->bytes);
            batch = static_cast<int>(std::clamp<std::size_t>(left_bytes / average, 1, kFetchBatch));
            // Nor more than the chunk's numbers left take, at the events per message so far: a
            // chunk that ends where the next cached one begins reads only up to it.
            const std::size_t per_message = std::max<std::size_t>(1, message_events / messages);
            const std::uint64_t numbers_left = end > next ? end - next : 1;
            batch = static_cast<int>(std::min<std::uint64_t>(batch, (numbers_left + per_message - 1) / per_message));
        } else {
            batch = kFetchBatch;
        }
        batch = static_cast<int>(std::min<std::uint64_t>(batch, std::max<std::uint64_t>(left, 1)));
    }
    chunk->end = std::max(next, first);
    VLOG_DEBUG(log::kNats, "NATS stream chunk fetched", log::unum("first", first), log::unum("end", chunk->end),
               log::unum("events", chunk->events.size()), log::unum("bytes", chunk->bytes));
    return std::shared_ptr<const Chunk>(std::move(chunk));
}

// The stream was deleted and created again: its numbers start over, and nothing cached or
// mapped before means anything in it.
void StreamArchive::forget() {
    {
        std::lock_guard lock(starts_mu_);
        starts_.clear();
    }
    std::lock_guard lock(mu_);
    cache_.clear();
}

}  // namespace vantrel::history
