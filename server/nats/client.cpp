#include <nats/nats.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>

#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/nats/client.hpp"

namespace vantrel::nats {

namespace {

template <class T>
bool header_number(natsMsg* msg, const char* key, T& out) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || !value) return false;
    const char* end = value + std::strlen(value);
    auto [p, ec] = std::from_chars(value, end, out);
    return ec == std::errc() && p == end;
}

}  // namespace

std::string error_text(std::string_view status_text, std::string_view detail, bool no_responders) {
    // Every request of this client goes to the stream's API, which a server without JetStream
    // does not serve: nobody answers, and the client says only that.
    if (no_responders) return std::string(kNoJetStreamText);
    // The client puts where in its own source it noticed the error first: "(conn.c:2088): ".
    if (detail.starts_with('(')) {
        const auto close = detail.find("): ");
        const auto colon = detail.rfind(':', close);
        if (close != std::string_view::npos && colon != std::string_view::npos && colon > 1 && colon + 1 < close &&
            std::all_of(detail.begin() + static_cast<std::ptrdiff_t>(colon) + 1,
                        detail.begin() + static_cast<std::ptrdiff_t>(close),
                        [](char c) { return c >= '0' && c <= '9'; }))
            detail.remove_prefix(close + 3);
    }
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const std::string d = lower(detail);
    // The detail often repeats the status's text, alone or in a longer sentence.
    if (d.empty() || d == lower(status_text)) return std::string(status_text);
    if (status_text.empty() || d.find(lower(status_text)) != std::string::npos) return std::string(detail);
    std::string out(status_text);
    out += ": ";
    out += detail;
    return out;
}

std::string error_text(natsStatus s) {
    // The last error recorded on this thread belongs to `s` only when it has its status:
    // another one is left from an earlier call.
    natsStatus last_status = NATS_OK;
    const char* last = nats_GetLastError(&last_status);
    const std::string_view detail = last && last_status == s ? last : "";
    return error_text(natsStatus_GetText(s), detail, s == NATS_NO_RESPONDERS);
}

std::optional<Marks> marks_of(natsMsg* msg) {
    Marks m;
    // A message without marks was not published by a publishing node of this server: it
    // takes no part in seeks (its time would break the order the marks keep).
    if (!header_number(msg, kMaxTimeHeader, m.max_time_us)) return std::nullopt;
    header_number(msg, kLostHeader, m.lost);
    header_number(msg, kLostMaxTimeHeader, m.lost_max_time_us);
    return m;
}

BatchHead batch_head(natsMsg* msg, std::uint64_t seq) {
    BatchHead h;
    if (header_number(msg, kNumberHeader, h.number) && header_number(msg, kCountHeader, h.count) && h.count > 0 &&
        h.number <= std::numeric_limits<std::uint64_t>::max() - h.count) {
        h.numbered = true;
        return h;
    }
    return BatchHead{seq, 1, false};
}

std::string message_id(std::string_view previous_id, std::string_view json) {
    thread_local std::string input;
    input.assign(previous_id);
    input.append(json);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(2 * SHA_DIGEST_LENGTH, '\0');
    for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xf];
    }
    return out;
}

namespace {

std::vector<std::string> split_urls(const std::string& urls) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= urls.size()) {
        std::size_t comma = urls.find(',', start);
        if (comma == std::string::npos) comma = urls.size();
        std::string url = urls.substr(start, comma - start);
        url.erase(0, url.find_first_not_of(' '));
        url.erase(url.find_last_not_of(' ') + 1);
        if (!url.empty()) out.push_back(std::move(url));
        start = comma + 1;
    }
    return out;
}

}  // namespace

NatsClient::NatsClient(config::Nats cfg) : cfg_(std::move(cfg)) {
    metrics::nats_connected().set(0);
    metrics::nats_published_total();
    metrics::nats_publish_errors_total();
    metrics::nats_received_total();
}

NatsClient::~NatsClient() {
    if (jsCtx* js = js_.exchange(nullptr)) jsCtx_Destroy(js);
    if (natsConnection* nc = nc_.exchange(nullptr)) natsConnection_Destroy(nc);
}

void NatsClient::disconnected_cb(natsConnection*, void* self) {
    auto* c = static_cast<NatsClient*>(self);
    c->up_ = false;
    metrics::nats_connected().set(0);
    VLOG_WARN(log::kNats, "NATS disconnected");
    if (c->on_disconnected) c->on_disconnected();
}

void NatsClient::reconnected_cb(natsConnection* nc, void* self) {
    auto* c = static_cast<NatsClient*>(self);
    char url[256] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    c->answering_ = true;  // a fresh connection: the server answered its handshake
    c->up_ = true;
    metrics::nats_connected().set(1);
    VLOG_INFO(log::kNats, "NATS reconnected", log::text("url", url));
    if (c->on_reconnected) c->on_reconnected();
}

void NatsClient::closed_cb(natsConnection*, void* self) {
    static_cast<NatsClient*>(self)->up_ = false;
    metrics::nats_connected().set(0);
}

// Asynchronous errors: a subscription that fell behind, a consumer's missed heartbeats (the
// ordered consumer recreates itself), a server's complaint.
void NatsClient::error_cb(natsConnection*, natsSubscription*, natsStatus err, void*) {
    VLOG_WARN(log::kNats, "NATS client error", log::display("err", error_text(err)));
}

void NatsClient::answered(bool yes) {
    if (answering_.load() == yes) return;
    std::lock_guard lock(answer_mu_);
    if (answering_.load() == yes) return;
    // Whoever then finds the server not answering and says so to a client finds the node
    // detached already.
    if (!yes && on_answering) on_answering(false);
    answering_ = yes;
    if (yes && on_answering) on_answering(true);
    if (yes)
        VLOG_INFO(log::kNats, "NATS server answering again");
    else
        VLOG_WARN(log::kNats, "NATS server not answering", log::unum("wait_ms", static_cast<std::uint64_t>(kAnswerWait.count())));
}

void NatsClient::ack_cb(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self) {
    auto* c = static_cast<NatsClient*>(self);
    if (c->on_ack_) c->on_ack_(msg, pa, pae);
    natsMsg_Destroy(msg);
}

bool NatsClient::connect(const std::atomic<bool>& stopping, AckHandler on_ack, std::int64_t max_pending) {
    on_ack_ = std::move(on_ack);
    const std::vector<std::string> urls = split_urls(cfg_.url);
    std::vector<const char*> servers;
    for (const auto& u : urls) servers.push_back(u.c_str());

    std::chrono::milliseconds backoff = kReconnectWait;
    for (unsigned failures = 0; !stopping.load();) {
        natsOptions* opts = nullptr;
        natsStatus s = natsOptions_Create(&opts);
        if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
        if (s == NATS_OK) s = natsOptions_SetName(opts, "vantrel-server");
        // Never give up on the stream: reconnect for as long as the process runs.
        if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
        if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWait.count());
        if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
        // A server gone without closing the connection is noticed within a few seconds.
        if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
        if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
        // A publishing node writes each batch when it sends it, one write per batch, rather than
        // waking the client's flusher thread for it.
        if (s == NATS_OK && cfg_.role == config::Nats::Role::publish) s = natsOptions_SetSendAsap(opts, true);
        if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &NatsClient::disconnected_cb, this);
        if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &NatsClient::reconnected_cb, this);
        if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &NatsClient::closed_cb, this);
        if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &NatsClient::error_cb, this);
        natsConnection* nc = nullptr;
        if (s == NATS_OK) s = natsConnection_Connect(&nc, opts);
        natsOptions_Destroy(opts);
        if (s == NATS_OK) {
            jsOptions jo;
            jsOptions_Init(&jo);
            jo.Wait = 2000;
            if (max_pending > 0) jo.PublishAsync.MaxPending = max_pending;
            if (on_ack_) {
                jo.PublishAsync.AckHandler = &NatsClient::ack_cb;
                jo.PublishAsync.AckHandlerClosure = this;
            }
            jsCtx* js = nullptr;
            s = natsConnection_JetStream(&js, nc, &jo);
            if (s == NATS_OK) {
                char url[256] = "";
                natsConnection_GetConnectedUrl(nc, url, sizeof url);
                nc_.store(nc, std::memory_order_release);
                js_.store(js, std::memory_order_release);
                up_ = true;
                metrics::nats_connected().set(1);
                VLOG_INFO(log::kNats, "connected to NATS", log::text("url", url));
                return true;
            }
            natsConnection_Destroy(nc);
        }
        ++failures;
        const std::string err = error_text(s);
        if (failures < 5)
            VLOG_WARN(log::kNats, "NATS connect failed, retrying after backoff", log::display("err", err),
                      log::text("url", cfg_.url), log::unum("consecutive_failures", failures));
        else
            VLOG_ERROR(log::kNats, "NATS connect failed, retrying after backoff", log::display("err", err),
                       log::text("url", cfg_.url), log::unum("consecutive_failures", failures));
        for (auto waited = std::chrono::milliseconds(0); waited < backoff && !stopping.load();
             waited += std::chrono::milliseconds(50))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
    return false;
}

}  // namespace vantrel::nats
