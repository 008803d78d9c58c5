// StreamPublisher: the publish role's writer to the NATS stream.
//
// Batches: events wait in a queue until the first of them has waited nats.batch_window_ms (or
// a batch is full, or the node is stopping); then they go into batches (nats/batch.hpp),
// numbered on from the stream's last event, each frozen for good: a batch is one message
// and one link of the chain below, however often it is resent.
//
// Order: every message carries its id and the id of the message before it as the stream's
// expected last id, so the stream stores a message only right after its predecessor. A
// publish that is lost in flight (a dropped connection, a leader election) therefore makes
// every later one fail too, and the publisher resends from the first unacknowledged message,
// in order, from its own thread (never from the acknowledgement handler: during an election
// that would fail at once and spin). What was stored but not acknowledged is recognised by
// its id within the stream's duplicate window and acknowledged as a duplicate. Resent
// messages cannot name the expected last id (someone else's message may have come in
// between), so they go one at a time, each acknowledged, until one is stored anew.
//
// Loss at exit: what the node could not publish before it stopped (what it held, and drops
// no published message marks yet) is written to a small file in nats.state_dir; the next
// start adds it to the marks of the first message it publishes, so cursors across it answer
// `truncated`. The file goes once a message carrying it is acknowledged.
#include <fcntl.h>
#include <nats/nats.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/os_error.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/history/stream_publisher.hpp"

namespace vantrel::history {

// The NATS client's names, as this part is one of its users.
using namespace nats;

namespace {

// Resends without progress wait longer each time, from kFirstRetry up to kMaxRetry.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kMaxRetry{2'000};
// Failed publishes are one episode (one WARN, then a count when it ends) until this long
// passes without another: a foreign publisher on the subject breaks publishes one after the
// other, each resent at once.
constexpr std::chrono::seconds kFailureQuiet{5};
// At start, messages looked at from the stream's end for the last one with marks.
constexpr std::uint64_t kMarksLookBack = 64;
// In nats.state_dir: the loss at the last exit.
constexpr const char* kLossFile = "unpublished-at-exit";

// The loss file's text: one `key=value` line per mark.
std::string loss_text(const Marks& m) {
    return "# events vantrel-server could not publish to the NATS stream before it stopped\n"
           "lost=" + std::to_string(m.lost) + "\nlost_max_time_us=" + std::to_string(m.lost_max_time_us) +
           "\nmax_time_us=" + std::to_string(m.max_time_us) + "\n";
}

Result<Marks> parse_loss(const std::string& text) {
    Marks m;
    bool lost = false, lost_max = false, max = false;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq == std::string::npos ? line.size() : eq);
        const char* v = line.data() + (eq == std::string::npos ? line.size() : eq + 1);
        const char* end = line.data() + line.size();
        std::from_chars_result r{};
        if (key == "lost") r = std::from_chars(v, end, m.lost), lost = true;
        else if (key == "lost_max_time_us") r = std::from_chars(v, end, m.lost_max_time_us), lost_max = true;
        else if (key == "max_time_us") r = std::from_chars(v, end, m.max_time_us), max = true;
        else return Error("unknown line " + std::to_string(n) + ": " + line);
        if (eq == std::string::npos || r.ec != std::errc() || r.ptr != end)
            return Error("not a number at line " + std::to_string(n) + ": " + line);
    }
    if (!lost || !lost_max || !max) return Error("lost, lost_max_time_us and max_time_us are required");
    return m;
}

// Replaces the file at `path` with `text`, whole or not at all, on disk when it returns.
std::optional<Error> write_file(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path tmp = path.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return Error(core::os_error_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return Error(core::os_error_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && synced == 0) return Error(core::os_error_text(errno));
    if (synced != 0) return Error(core::os_error_text(synced));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Error(core::os_error_text(errno));
    if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::string ack_error_text(const jsPubAckErr& pae) {
    std::string out = natsStatus_GetText(pae.Err);
    if (pae.ErrText && *pae.ErrText) {
        out += ": ";
        out += pae.ErrText;
    }
    if (pae.ErrCode) out += " (" + std::to_string(static_cast<int>(pae.ErrCode)) + ")";
    return out;
}

std::int64_t clamp_i64(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

}  // namespace

StreamPublisher::StreamPublisher(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map)
    : client_(std::move(client)), map_(std::move(map)) {}

StreamPublisher::~StreamPublisher() { stop(); }

void StreamPublisher::start(const ThreadStarter& start_thread) {
    load_loss();
    thread_ = start_thread("nats-publish", [this] { run(); });
}

void StreamPublisher::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StreamPublisher::flush(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mu_);
        flushing_ = true;
        cv_.notify_all();  // what is queued goes into batches now
        cv_.wait_for(lock, limit, [&] { return held_.empty() && queue_.empty(); });
    }
    // Nothing is sent after this: what the stream does not have now is lost.
    stop();
    Marks lost;
    {
        std::lock_guard lock(mu_);
        if (!held_.empty() || !queue_.empty())
            VLOG_ERROR(log::kNats, "NATS stream: events not published at exit",
                       log::unum("events", held_events_ + queue_.size()));
        // Everything handed over, what is still held counted as lost, less what the last
        // acknowledged message marks.
        Marks all = marks_;
        all.lost += refused_.lost;
        all.lost_max_time_us = std::max(all.lost_max_time_us, refused_.lost_max_time_us);
        auto count_lost = [&](const EventPtr& event) {
            all.lost += 1;
            all.lost_max_time_us = std::max(all.lost_max_time_us, event->time_us());
        };
        for (const Held& h : held_)
            for (const auto& [position, event] : h.events) count_lost(event);
        for (const Queued& q : queue_) count_lost(q.event);
        lost = all;
        lost.lost = all.lost > acked_marks_.lost ? all.lost - acked_marks_.lost : 0;
    }
    save_loss(lost);
}

// The loss at the last exit, if the node keeps one: it marks the first message published.
void StreamPublisher::load_loss() {
    const std::string& dir = client_->config().state_dir;
    if (dir.empty()) {
        VLOG_WARN(log::kNats, "nats.state_dir is not set: events not published at exit cannot be carried into the stream");
        return;
    }
    loss_path_ = std::filesystem::path(dir) / kLossFile;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        VLOG_ERROR(log::kNats, "nats.state_dir cannot be created: events not published at exit cannot be carried",
                   log::display("err", core::os_error_text(ec.value())), log::text("path", dir));
        loss_path_.clear();
        return;
    }
    if (!std::filesystem::exists(loss_path_, ec) && !ec) return;  // nothing was lost
    std::ifstream in(loss_path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto loss = ec || !in ? Result<Marks>(Error(core::os_error_text(ec ? ec.value() : errno))) : parse_loss(text);
    if (!loss) {
        VLOG_ERROR(log::kNats, "loss at the last exit unreadable, not carried into the stream",
                   log::display("err", loss.error().message()), log::text("path", loss_path_.string()));
        return;
    }
    VLOG_WARN(log::kNats, "events not published at the last exit, marked in the next message published",
              log::unum("lost", loss->lost));
    std::lock_guard lock(mu_);
    carried_ = loss->lost;
    marks_.add(*loss);
}

void StreamPublisher::save_loss(const Marks& lost) {
    if (loss_path_.empty()) return;
    if (lost.lost == 0) {
        std::error_code ec;
        std::filesystem::remove(loss_path_, ec);
        if (ec)
            VLOG_ERROR(log::kNats, "loss at the last exit could not be removed, the next start marks it again",
                       log::display("err", core::os_error_text(ec.value())), log::text("path", loss_path_.string()));
        return;
    }
    if (auto e = write_file(loss_path_, loss_text(lost)))
        VLOG_ERROR(log::kNats, "events not published at exit could not be recorded", log::display("err", e->message()),
                   log::text("path", loss_path_.string()), log::unum("lost", lost.lost));
    else
        VLOG_WARN(log::kNats, "events not published at exit recorded, the next start marks them in the stream",
                  log::unum("lost", lost.lost), log::text("path", loss_path_.string()));
}

void StreamPublisher::record(std::uint64_t bus_position, EventPtr event) {
    const std::size_t size = event->json().size();
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        next_position_ = bus_position + 1;
        // Once over the bound, events are dropped until half of what is held has gone, so
        // that drops come in one run rather than every other event.
        const bool full = dropped_ > 0 ? held_bytes_ + size > kMaxHeldBytes / 2 : held_bytes_ + size > kMaxHeldBytes;
        if (full) {
            ++dropped_;
            marks_.max_time_us = std::max(marks_.max_time_us, event->time_us());
            marks_.lost += 1;
            marks_.lost_max_time_us = std::max(marks_.lost_max_time_us, event->time_us());
            metrics::nats_publish_errors_total().inc();
            if (dropped_ == 1) {  // counted before the line that announces it
                dropping_ = true;
                VLOG_ERROR(log::kNats, "NATS stream unreachable, events not published",
                           log::unum("held", held_events_ + queue_.size()), log::unum("held_bytes", held_bytes_));
            }
            return;
        }
        if (dropped_ > 0) {
            VLOG_WARN(log::kNats, "NATS stream publishing resumed", log::unum("lost", dropped_));
            dropped_ = 0;
            dropping_ = false;
        }
        marks_.max_time_us = std::max(marks_.max_time_us, event->time_us());
        const auto now = std::chrono::steady_clock::now();
        if (queue_.empty()) queued_at_ = now;
        last_event_ = now;
        queue_.push_back(Queued{bus_position, std::move(event), marks_});
        queued_bytes_ += size;
        held_bytes_ += size;
        // The thread wakes by itself when the window is over; an event wakes it only when it
        // sleeps for want of events, or when it makes a batch full.
        wake = std::exchange(idle_, false) || queue_.size() == kBatchMaxEvents ||
               (queued_bytes_ >= kBatchMaxBytes && queued_bytes_ - size < kBatchMaxBytes) ||
               client_->config().batch_window_ms == 0;
    }
    if (wake) cv_.notify_one();
}

void StreamPublisher::run() {
    client_->on_reconnected = [this] {
        // Publishes in flight when the connection went may never be answered. (No lock of
        // ours is taken in the client's callbacks.)
        reconnected_ = true;
        std::lock_guard lock(mu_);
        cv_.notify_all();
    };
    if (!client_->connect(stopping_, [this](natsMsg* m, jsPubAck* pa, jsPubAckErr* pae) { on_ack(m, pa, pae); },
                          2 * static_cast<std::int64_t>(kPublishWindow)))
        return;
    for (std::chrono::milliseconds backoff = kFirstRetry; !ensure_stream(true); backoff = std::min(backoff * 2, kMaxBackoff)) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, backoff, [&] { return stopping_.load(); })) return;
    }

    std::unique_lock lock(mu_);
    auto retry = kFirstRetry;
    std::uint64_t acked_at_resend = 0;  // acknowledged so far at the last resend
    for (;;) {
        if (stopping_) return;
        if (failing_ && acked_since_failure_ && std::chrono::steady_clock::now() - last_failure_ >= kFailureQuiet) {
            VLOG_INFO(log::kNats, "NATS stream publishing recovered", log::unum("failures", failures_));
            failing_ = false;
            failures_ = 0;
        }
        if (carried_ > 0 && carried_acked_) {
            // A message marking the loss of the last exit is in the stream.
            const std::uint64_t carried = std::exchange(carried_, 0);
            lock.unlock();
            std::error_code ec;
            std::filesystem::remove(loss_path_, ec);
            VLOG_INFO(log::kNats, "events not published at the last exit are marked in the stream", log::unum("lost", carried));
            if (ec)
                VLOG_ERROR(log::kNats, "loss at the last exit could not be removed, the next start marks it again",
                           log::display("err", core::os_error_text(ec.value())), log::text("path", loss_path_.string()));
            lock.lock();
            continue;
        }
        // An acknowledgement that does not come within kAckWait is taken as lost (the
        // client's own per-message timeout would cost a timer per publish).
        if (resend_ || (sent_ > 0 && std::chrono::steady_clock::now() - held_.front().sent_at > kAckWait)) {
            if (!resend_)
                publish_failed_locked("no acknowledgement within " + std::to_string(kAckWait.count()) + " ms");
            // A resend that changed nothing waits longer before the next.
            if (next_serial_ - held_.size() == acked_at_resend) {
                if (cv_.wait_for(lock, retry, [&] { return stopping_.load(); })) return;
                retry = std::min(retry * 2, kMaxRetry);
            } else {
                retry = kFirstRetry;
            }
            acked_at_resend = next_serial_ - held_.size();
            if (check_stream_) {
                // Nothing answered for the stream: it may have been deleted.
                check_stream_ = false;
                lock.unlock();
                ensure_stream(false);
                lock.lock();
            }
            resend(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!queue_.empty() && batch_due_locked(now)) make_batches_locked();
        if (sent_ < held_.size() && sent_ < window_locked() && client_->connected()) {
            send_window(lock);
            continue;
        }
        if (flushing_ && !queue_.empty()) continue;
        // Asleep until the window of the queued events is over; without events, one window
        // at a time for a while (an event then costs no wake-up), then until one comes.
        const auto window = std::chrono::milliseconds(client_->config().batch_window_ms);
        if (!queue_.empty()) {
            cv_.wait_until(lock, std::min(queued_at_ + window, now + kIdleAfter));
        } else if (window.count() > 0 && now - last_event_ < kIdleAfter) {
            cv_.wait_until(lock, now + window);
            // The window's tick: what came meanwhile waited less than the window and goes
            // now, one wake-up per window.
            if (!queue_.empty() && !stopping_) make_batches_locked();
        } else {
            idle_ = true;
            cv_.wait_for(lock, kIdleAfter);
            idle_ = false;
        }
    }
}

// Whether the queued events go into batches now: the first has waited the window, a batch
// is full, or the node is stopping.
bool StreamPublisher::batch_due_locked(std::chrono::steady_clock::time_point now) const {
    const auto window = std::chrono::milliseconds(client_->config().batch_window_ms);
    return flushing_ || window.count() == 0 || now - queued_at_ >= window || queue_.size() >= kBatchMaxEvents ||
           queued_bytes_ >= kBatchMaxBytes;
}

// Makes batches of everything queued, each frozen from now on: its body, the number of its
// first event (on from the last batch's, and never below the stream number it will take,
// so that a message without numbers that came in between keeps the numbers in order), its
// id, and its marks.
void StreamPublisher::make_batches_locked() {
    const std::size_t max_bytes = client_->config().batch_window_ms == 0 ? 0 : kBatchMaxBytes;
    while (!queue_.empty()) {
        Held h;
        std::string body;
        h.serial = next_serial_++;
        h.number = std::max(next_number_, acked_seq_ + held_.size() + 1);
        do {
            Queued& q = queue_.front();
            const std::string_view json = q.event->json();
            const bool alone = !batchable(json);
            if (!h.events.empty() && (alone || body.size() + 1 + json.size() > max_bytes)) break;
            if (!h.events.empty()) body += '\n';
            body.append(json);
            h.bytes += json.size();
            h.marks = q.marks;
            h.events.emplace_back(q.position, std::move(q.event));
            queued_bytes_ -= json.size();
            queue_.pop_front();
            if (alone) break;
        } while (!queue_.empty() && h.events.size() < kBatchMaxEvents);
        h.marks.lost += refused_.lost;
        h.marks.lost_max_time_us = std::max(h.marks.lost_max_time_us, refused_.lost_max_time_us);
        next_number_ = h.number + h.events.size();
        h.id = message_id(last_id_, body);
        h.body = std::make_shared<const std::string>(std::move(body));
        last_id_ = h.id;
        held_events_ += h.events.size();
        held_.push_back(std::move(h));
    }
    queued_at_ = std::chrono::steady_clock::now();
}

// Creates the stream when it does not exist. An existing stream is used as it is. The first
// time, the marks go on from the stream's last message.
bool StreamPublisher::ensure_stream(bool first) {
    const config::Nats& cfg = client_->config();
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = cfg.stream.c_str();
    const char* subjects[1] = {cfg.subject.c_str()};
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    sc.Storage = js_FileStorage;
    sc.Retention = js_LimitsPolicy;
    sc.Discard = js_DiscardOld;
    // 0 is no limit to the stream, as it is to the server.
    constexpr std::uint64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    sc.MaxAge = cfg.max_age_secs > kMaxSecs ? 0 : static_cast<std::int64_t>(cfg.max_age_secs) * 1'000'000'000;
    sc.MaxBytes = cfg.max_bytes == 0 ? -1 : clamp_i64(cfg.max_bytes);
    sc.Replicas = static_cast<std::int64_t>(cfg.replicas);

    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, client_->js(), cfg.stream.c_str(), nullptr, &jerr);
    const bool created = s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr;
    if (created) s = js_AddStream(&si, client_->js(), &sc, nullptr, &jerr);
    if (s != NATS_OK) {
        const std::string err = error_text(s);
        VLOG_WARN(log::kNats, created ? "NATS stream could not be created, retrying" : "NATS stream not available, retrying",
                  log::display("err", err), log::text("stream", cfg.stream));
        return false;
    }
    // Created before, perhaps with other limits: the stream's own settings hold, but it
    // must take this node's subject.
    bool has_subject = false;
    for (int i = 0; i < si->Config->SubjectsLen; ++i) has_subject |= cfg.subject == si->Config->Subjects[i];
    if (!has_subject) {
        VLOG_ERROR(log::kNats, "NATS stream exists without this node's subject, retrying",
                   log::text("stream", cfg.stream), log::text("subject", cfg.subject));
        jsStreamInfo_Destroy(si);
        return false;
    }
    // The running greatest time_us, and the events' numbers, go on from the stream's last
    // message (numbers never below the stream's own: a stream an older node wrote one event
    // per message is numbered by them).
    Marks stream_marks;
    std::uint64_t next_number = si->State.LastSeq + 1;
    // The last message with marks stands for any after it that has none (someone else's).
    for (std::uint64_t seq = si->State.LastSeq, n = 0; first && si->State.Msgs > 0 && n < kMarksLookBack &&
                                                       seq >= std::max<std::uint64_t>(si->State.FirstSeq, 1);
         --seq, ++n) {
        natsMsg* last = nullptr;
        s = js_GetMsg(&last, client_->js(), cfg.stream.c_str(), seq, nullptr, &jerr);
        if (s == NATS_OK) {
            const std::optional<Marks> marks = marks_of(last);
            if (marks) {
                stream_marks = *marks;
                next_number = std::max(next_number, batch_head(last, seq).end());
            }
            natsMsg_Destroy(last);
            if (marks) break;
        } else if (jerr != JSNoMessageFoundErr) {
            VLOG_WARN(log::kNats, "NATS stream not available, retrying", log::display("err", natsStatus_GetText(s)),
                      log::text("stream", cfg.stream));
            jsStreamInfo_Destroy(si);
            return false;
        }
    }
    const std::uint64_t next = si->State.LastSeq + 1;
    jsStreamInfo_Destroy(si);
    if (first) {
        // Until the first acknowledgement, the next event is expected to take the next number.
        // Nothing is in a batch yet (batches are made after this).
        std::lock_guard lock(mu_);
        next_number_ = next_number;
        acked_seq_ = next - 1;
        if (map_->empty()) map_->expect(queue_.empty() ? next_position_ : queue_.front().position, next_number);
        // Nothing has been sent yet; what was dropped meanwhile adds to the stream's count.
        marks_.add(stream_marks);
        for (Queued& q : queue_) q.marks.add(stream_marks);
        acked_marks_ = stream_marks;
    }
    // Cursors can be served from here on: the line comes after what it announces.
    VLOG_INFO(log::kNats, "NATS stream ready", log::text("stream", cfg.stream), log::text("subject", cfg.subject),
              log::flag("created", created), log::unum("next_seq", next), log::unum("next_event", next_number));
    return true;
}

void StreamPublisher::on_ack(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae) {
    const char* id = nullptr;
    if (!msg || natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) != NATS_OK || !id) return;
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        Held* found = nullptr;
        std::size_t index = 0;
        for (; index < sent_; ++index) {
            if (held_[index].sent && held_[index].id == id) {
                found = &held_[index];
                break;
            }
        }
        if (!found) return;  // answered after it was resent: the newer publish counts
        if (pa) {
            // Each message was stored only right after the one before it (its expected last
            // id): this one being stored means every one before it is, at the numbers just
            // before its own.
            for (std::size_t j = 0; j <= index; ++j) {
                if (held_[j].acked) continue;
                held_[j].acked = true;
                held_[j].seq = pa->Sequence - (index - j);
            }
            // Stored anew: the stream's last message is this node's again.
            if (!pa->Duplicate) probing_ = false;
            settle_locked();
        } else if (pae) {
            publish_failed_locked(ack_error_text(*pae));
            if (pae->Err == NATS_NO_RESPONDERS) check_stream_ = true;
            resend_ = true;
        }
        // The thread sleeps unless it has something to do: wake it (and flush() at exit)
        // only when that may have changed, not for every acknowledgement.
        wake = resend_ || sent_ < held_.size() || (flushing_ && held_.empty() && queue_.empty());
    }
    if (wake) cv_.notify_all();
}

// Takes the acknowledged messages off the front: they are in the stream, at known numbers.
void StreamPublisher::settle_locked() {
    while (!held_.empty() && held_.front().acked) {
        Held& h = held_.front();
        if (h.seq < acked_seq_) {
            // Numbered from the start again: the stream was deleted and created anew.
            VLOG_ERROR(log::kNats, "NATS stream was created anew, publishing into it",
                       log::text("stream", client_->config().stream));
            map_->reset();
            if (on_recreated) on_recreated();
        }
        acked_seq_ = h.seq;
        acked_marks_ = h.marks;
        if (carried_ > 0) carried_acked_ = true;
        acked_since_failure_ = true;
        for (std::size_t i = 0; i < h.events.size(); ++i) map_->record(h.events[i].first, h.number + i);
        map_->messages().add(h.seq, BatchHead{h.number, h.events.size(), true}, h.marks);
        acked_id_ = std::move(h.id);
        held_bytes_ -= h.bytes;
        held_events_ -= h.events.size();
        metrics::nats_published_total().inc(h.events.size());
        --sent_;
        held_.pop_front();
    }
}

// One WARN per episode of failed publishes, each of which is resent; the run loop ends the
// episode with a count once publishes have gone through for kFailureQuiet.
void StreamPublisher::publish_failed_locked(const std::string& err) {
    ++failures_;
    last_failure_ = std::chrono::steady_clock::now();
    acked_since_failure_ = false;
    if (failing_) {
        VLOG_DEBUG(log::kNats, "NATS stream publish failed again", log::display("err", err),
                   log::unum("failures", failures_));
        return;
    }
    failing_ = true;
    VLOG_WARN(log::kNats, "NATS stream publish failed, resending from the first unacknowledged event",
              log::display("err", err));
}

// Takes a batch the NATS servers refuse out of what is held (with its serial, as what was
// in front of it may have gone meanwhile). A batch is made no larger than kBatchMaxBytes, so
// this is an event alone that is larger than the servers take.
void StreamPublisher::drop_refused(std::uint64_t serial, std::size_t size) {
    for (std::size_t i = 0; i < sent_; ++i) {
        Held& h = held_[i];
        if (h.serial != serial) continue;
        held_bytes_ -= h.bytes;
        held_events_ -= h.events.size();
        for (const auto& [position, event] : h.events) {
            refused_.lost += 1;
            refused_.lost_max_time_us = std::max(refused_.lost_max_time_us, event->time_us());
        }
        metrics::nats_publish_errors_total().inc(h.events.size());
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
        --sent_;
        VLOG_ERROR(log::kNats, h.events.size() == 1 ? "event larger than the NATS servers take, not published"
                                                    : "batch larger than the NATS servers take, not published",
                   log::unum("bytes", size));
        return;
    }
}

// Forgets every publish in flight and sends again from the first unacknowledged message.
void StreamPublisher::resend(std::unique_lock<std::mutex>& lock) {
    resend_ = false;
    lock.unlock();
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, client_->js()) == NATS_OK) natsMsgList_Destroy(&pending);
    lock.lock();
    settle_locked();
    for (std::size_t i = 0; i < sent_; ++i) {
        held_[i].sent = false;
        held_[i].acked = false;
    }
    sent_ = 0;
    // Messages sent again do not insist on the stream's last id: what else may have come
    // since (a message of someone else) would refuse them for ever. So that the order holds,
    // they go one at a time, each acknowledged, until one is stored anew: those the stream
    // already had come back as duplicates, and are not stored again, so the stream's last
    // message is still not this node's.
    probing_ = true;
}

// Messages sent without waiting for an acknowledgement.
std::size_t StreamPublisher::window_locked() const { return probing_ ? 1 : kPublishWindow; }

// Sends the batches held and not sent yet, within the window; false when a send failed.
bool StreamPublisher::send_window(std::unique_lock<std::mutex>& lock) {
    const std::string& subject = client_->config().subject;
    while (sent_ < held_.size() && sent_ < window_locked() && !resend_ && !stopping_) {
        Held& h = held_[sent_];
        std::string expect = probing_ ? std::string() : sent_ == 0 ? acked_id_ : held_[sent_ - 1].id;
        const std::string id = h.id;
        const std::uint64_t serial = h.serial;
        char max_time[24], lost[24], lost_max_time[24], number[24], count[24];
        *std::to_chars(max_time, max_time + sizeof max_time - 1, h.marks.max_time_us).ptr = '\0';
        *std::to_chars(lost, lost + sizeof lost - 1, h.marks.lost).ptr = '\0';
        *std::to_chars(lost_max_time, lost_max_time + sizeof lost_max_time - 1, h.marks.lost_max_time_us).ptr = '\0';
        *std::to_chars(number, number + sizeof number - 1, h.number).ptr = '\0';
        *std::to_chars(count, count + sizeof count - 1, h.events.size()).ptr = '\0';
        const bool any_lost = h.marks.lost > 0;
        // Only some publishes ask for an acknowledgement: the last one sendable now, and
        // every kAckEvery-th; each acknowledged message vouches for those before it.
        const bool want_ack =
            probing_ || sent_ + 1 == held_.size() || sent_ + 1 >= kPublishWindow || ++since_ack_ >= kAckEvery;
        if (want_ack) since_ack_ = 0;
        h.sent = true;
        h.acked = false;
        h.sent_at = std::chrono::steady_clock::now();
        ++sent_;
        // An acknowledgement of an earlier send of it may take the batch away meanwhile.
        const std::shared_ptr<const std::string> kept = h.body;
        const std::string_view body = *kept;
        lock.unlock();
        natsMsg* m = nullptr;
        natsStatus s = natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
        if (s == NATS_OK) s = natsMsgHeader_Set(m, kMaxTimeHeader, max_time);
        if (s == NATS_OK && any_lost) s = natsMsgHeader_Set(m, kLostHeader, lost);
        if (s == NATS_OK && any_lost) s = natsMsgHeader_Set(m, kLostMaxTimeHeader, lost_max_time);
        if (s == NATS_OK) s = natsMsgHeader_Set(m, kNumberHeader, number);
        if (s == NATS_OK) s = natsMsgHeader_Set(m, kCountHeader, count);
        if (s == NATS_OK && want_ack) {
            jsPubOptions o;
            jsPubOptions_Init(&o);
            o.MsgId = id.c_str();
            if (!expect.empty()) o.ExpectLastMsgId = expect.c_str();
            s = js_PublishMsgAsync(client_->js(), &m, &o);
        } else if (s == NATS_OK) {
            // The same headers the stream reads from an acknowledged publish, without a reply.
            s = natsMsgHeader_Set(m, "Nats-Msg-Id", id.c_str());
            if (s == NATS_OK && !expect.empty()) s = natsMsgHeader_Set(m, "Nats-Expected-Last-Msg-Id", expect.c_str());
            if (s == NATS_OK) s = natsConnection_PublishMsg(client_->connection(), m);
        }
        natsMsg_Destroy(m);
        lock.lock();
        if (s == NATS_MAX_PAYLOAD) {
            // Larger than the NATS servers take: it can never be published, and must not
            // hold up the batches after it. Those then expect the message before it.
            drop_refused(serial, body.size());
            continue;
        }
        if (s != NATS_OK) {
            publish_failed_locked(natsStatus_GetText(s));
            resend_ = true;
            return false;
        }
    }
    return true;
}

}  // namespace vantrel::history
