// StreamSource: the subscribe role's source of events, an ordered consumer of the stream.
//
// The consumer's messages are split into their events (nats/batch.hpp), decoded and sent on
// the bus on the subscription's own thread, one subscription at a time (the bus's only
// sender); each event's number goes into the sequence map. A message is delivered whole or
// not at all. Each is identified by its stream sequence number: one
// at or below the last delivered is a repeat (after a resubscription) and is passed over,
// so a consumer recreated from "the last delivered + 1" after any loss of the connection
// neither repeats nor skips. The translator gauge, and so /health, says whether the node is
// attached: 1 from a successful subscription to the next loss of the connection, and not
// while the NATS server does not answer (a server stopped without closing the connection:
// nothing comes, and a balancer must take the edge out).
#include <nats/nats.h>
#include <pthread.h>

#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/sources/nats_source.hpp"

namespace vantrel {

// The NATS client's names, as this part is one of its users.
using namespace nats;


StreamSource::StreamSource(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map,
                           std::shared_ptr<Ingest> ingest)
    : client_(std::move(client)), map_(std::move(map)), ingest_(std::move(ingest)) {}

StreamSource::~StreamSource() { stop(); }

void StreamSource::start(const ThreadStarter& start_thread) {
    metrics::translator_connected().set(0);
    // Whoever finds the server not answering detaches the node at once; the thread attaches
    // it again within a second of the server answering.
    client_->on_answering = [this](bool yes) {
        if (!yes) set_attached(false);
    };
    thread_ = start_thread("nats-source", [this] { run(); });
}

void StreamSource::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StreamSource::set_attached(bool attached) {
    if (attached_.exchange(attached) == attached) return;
    metrics::translator_connected().set(attached ? 1 : 0);
    if (!attached) VLOG_WARN(log::kNats, "detached from NATS stream");
}

// The client's callbacks take no lock of ours, and the thread calls into the client holding
// none: the client runs its callbacks while it may hold locks of its own.
void StreamSource::wake_for_resubscription() {
    resubscribe_ = true;
    std::lock_guard lock(mu_);
    cv_.notify_all();
}

void StreamSource::run() {
    client_->on_disconnected = [this] { set_attached(false); };
    client_->on_reconnected = [this] { wake_for_resubscription(); };
    if (!client_->connect(stopping_)) return;

    std::chrono::milliseconds backoff = kReconnectWait;
    auto pause = [&](std::chrono::milliseconds d) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, d, [&] { return stopping_.load() || resubscribe_.load(); });
    };
    while (!stopping_) {
        // After a reconnection the consumer may be gone with the server that held it (and
        // with it what it had in flight): a fresh one starts after the last delivered event.
        if (sub_ && (resubscribe_.exchange(false) || !natsSubscription_IsValid(sub_))) drop_subscription();
        resubscribe_ = false;
        if (!sub_ && client_->connected()) {
            if (subscribe()) {
                backoff = kReconnectWait;
            } else {
                pause(backoff);
                backoff = std::min(backoff * 2, kMaxBackoff);
                continue;
            }
        }
        pause(std::chrono::seconds(1));
        if (sub_ && !resubscribe_ && !stopping_ && stalled_consumer()) resubscribe_ = true;
        // Attached while subscribed to a server that answers (after a stall, or a disconnection
        // raced with this loop).
        if (!resubscribe_) set_attached(sub_ && client_->responsive());
    }
    drop_subscription();
}

bool StreamSource::subscribe() {
    const config::Nats& cfg = client_->config();
    jsErrCode jerr = static_cast<jsErrCode>(0);
    std::uint64_t start = last_seq_.load() + 1;
    if (start == 1 || recreated_) {
        // The first attachment: live from the stream's end, where the bus begins. After the
        // stream was created anew: from its beginning.
        jsStreamInfo* si = nullptr;
        natsStatus s = js_GetStreamInfo(&si, client_->js(), cfg.stream.c_str(), nullptr, &jerr);
        if (s != NATS_OK) {
            const std::string err = error_text(s);
            VLOG_WARN(log::kNats, "NATS stream not available, retrying", log::display("err", err),
                      log::text("stream", cfg.stream));
            return false;
        }
        const bool empty = si->State.Msgs == 0;
        start = recreated_ ? std::max<std::uint64_t>(si->State.FirstSeq, 1) : si->State.LastSeq + 1;
        created_ns_ = si->Created;
        jsStreamInfo_Destroy(si);
        // The number of the next event: after the last message's events. (In a stream created
        // anew, the first message delivered says its own.)
        const std::uint64_t number = empty || recreated_ ? start : number_after(start - 1);
        // Nothing is being sent on the bus now: its next position takes this number.
        std::lock_guard lock(deliver_mu_);
        const bool recreated = recreated_;
        if (recreated_) {
            map_->reset();
            if (on_recreated) on_recreated();
            recreated_ = false;
        }
        last_seq_ = start - 1;
        next_number_ = recreated ? 0 : number;
        map_->expect(ingest_->head(), number);
    }
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = cfg.stream.c_str();
    so.Ordered = true;
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = start;
    so.Config.Heartbeat = std::chrono::duration_cast<std::chrono::nanoseconds>(kConsumerHeartbeat).count();
    natsSubscription* sub = nullptr;
    natsStatus s = js_Subscribe(&sub, client_->js(), cfg.subject.c_str(), &StreamSource::on_msg_cb, this, nullptr,
                                &so, &jerr);
    if (s != NATS_OK) {
        const std::string err = error_text(s);
        VLOG_WARN(log::kNats, "NATS stream subscription failed, retrying", log::display("err", err),
                  log::text("stream", cfg.stream));
        return false;
    }
    // Messages wait for the bus here, not in the client's queue: its limits never bind.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    client_->answered(true);
    sub_ = sub;
    set_attached(true);
    VLOG_INFO(log::kNats, "attached to NATS stream", log::text("stream", cfg.stream), log::unum("start_seq", start));
    return true;
}

// A consumer that delivered nothing for kStallAfter while the stream holds events after the
// last delivered one is stalled (its server went away and it was not recreated): replaced.
bool StreamSource::stalled_consumer() {
    const std::uint64_t last = last_seq_.load();
    const auto now = std::chrono::steady_clock::now();
    if (last != progress_seq_) {
        progress_seq_ = last;
        progress_at_ = now;
        return false;
    }
    if (now - progress_at_ < kStallAfter || !client_->responsive()) return false;
    progress_at_ = now;  // looked at once per kStallAfter
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&si, client_->js(), client_->config().stream.c_str(), nullptr, &jerr) != NATS_OK) return false;
    const bool behind = si->State.LastSeq > last;
    const bool recreated = si->Created != created_ns_;
    jsStreamInfo_Destroy(si);
    if (recreated) {
        // Deleted and created again: the old numbers mean nothing in it.
        VLOG_ERROR(log::kNats, "NATS stream was created anew, following it from its beginning",
                   log::text("stream", client_->config().stream));
        recreated_ = true;
        set_attached(false);
        return true;
    }
    if (behind) VLOG_WARN(log::kNats, "NATS stream consumer stalled, subscribing again", log::unum("last_seq", last));
    return behind;
}

// The number of the event after those of message `seq`: after its number and count, and never
// below seq + 1 (the number of a message that carries none, or is not there).
std::uint64_t StreamSource::number_after(std::uint64_t seq) {
    if (seq == 0) return 1;
    natsMsg* msg = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_GetMsg(&msg, client_->js(), client_->config().stream.c_str(), seq, nullptr, &jerr) != NATS_OK) return seq + 1;
    const std::uint64_t end = std::max(seq + 1, batch_head(msg, seq).end());
    natsMsg_Destroy(msg);
    return end;
}

void StreamSource::drop_subscription() {
    natsSubscription* sub = std::exchange(sub_, nullptr);
    if (!sub) return;
    // Interest goes with the subscription; the consumer itself is left to the server, which
    // removes an ephemeral consumer without interest. (Unsubscribing would delete it too,
    // which in this client races with the ordered consumer's own recreation after a
    // reconnection and reads freed memory.)
    natsSubscription_Destroy(sub);
}

void StreamSource::on_msg_cb(natsConnection*, natsSubscription*, natsMsg* msg, void* self) {
    static_cast<StreamSource*>(self)->on_msg(msg);
}

void StreamSource::on_msg(natsMsg* msg) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) {
        natsMsg_Destroy(msg);
        return;
    }
    const std::uint64_t seq = meta->Sequence.Stream;
    jsMsgMetaData_Destroy(meta);
    {
        // One subscription delivers at a time, but an old one may still be finishing a
        // message when its replacement starts: the bus has one sender at a time.
        std::lock_guard lock(deliver_mu_);
        if (!stopping_)
            deliver(seq, batch_head(msg, seq), marks_of(msg),
                    std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
    }
    natsMsg_Destroy(msg);
}

// On the subscription's thread, under deliver_mu_: the message's events go on the bus, in
// stream order.
void StreamSource::deliver(std::uint64_t seq, const BatchHead& head, const std::optional<Marks>& marks,
                           std::string_view body) {
    const std::uint64_t last = last_seq_.load(std::memory_order_relaxed);
    if (seq <= last) return;  // delivered before a resubscription
    if (seq > last + 1)
        VLOG_WARN(log::kNats, "NATS stream events no longer retained, skipped", log::unum("from_seq", last + 1),
                  log::unum("missed", seq - last - 1));
    last_seq_.store(seq, std::memory_order_relaxed);
    metrics::nats_received_total().inc(head.count);
    // A message without numbers among numbered ones (someone else's) has no number of its
    // own: its event, if it is one, reaches this node's subscribers, and replays pass over it.
    const bool numbered = head.numbered || head.number >= next_number_;
    map_->messages().add(seq, numbered ? head : BatchHead{next_number_, 0, false}, marks);
    auto events = split_batch(body, head.count);
    if (!events) {
        VLOG_ERROR(log::kNats, "NATS stream message does not hold the events it announces, skipped",
                   log::unum("events", head.count), log::unum("bytes", body.size()), log::unum("seq", seq));
        return;
    }
    for (std::size_t i = 0; i < events->size(); ++i) {
        std::string error;
        EventPtr event = event_from_json((*events)[i], error);
        if (!event) {
            VLOG_ERROR(log::kNats, "failed to deserialise event from the NATS stream", log::display("err", error),
                       log::unum("seq", seq));
            continue;
        }
        if (numbered) map_->record(ingest_->head(), head.number + i);
        // A burst that leaves a hub far behind waits in Ingest, and the stream's flow control
        // holds the rest back, as the translator's socket does for the link.
        ingest_->publish(std::move(event));
    }
    if (numbered) next_number_ = std::max(next_number_, head.end());
}

}  // namespace vantrel
