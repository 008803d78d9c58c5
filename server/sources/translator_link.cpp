#include "server/sources/translator_link.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/decode.hpp"
#include "core/frame.hpp"
#include "core/os_error.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/sources/time_steps.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol::socket;

// One read takes up to this much of what the translator has written.
constexpr std::size_t kReadBufferBytes = 256 * 1024;

// Counts a step back of time_us; logs the beginning and the end of an episode of them.
void note_time_step(TimeSteps::Seen seen, const TimeSteps& steps, std::int64_t time_us) {
    switch (seen) {
        case TimeSteps::Seen::in_order: return;
        case TimeSteps::Seen::began:
            metrics::translator_time_steps_back_total().inc();
            VLOG_WARN(log::kIpcClient,
                      "translator time_us stepped back, cursors are not exact until it passes its greatest again",
                      log::num("time_us", time_us), log::num("greatest", steps.greatest()));
            return;
        case TimeSteps::Seen::stepped_back: metrics::translator_time_steps_back_total().inc(); return;
        case TimeSteps::Seen::ended:
            VLOG_WARN(log::kIpcClient, "translator time_us passed its greatest again",
                      log::unum("steps_back", steps.steps_back()), log::unum("events", steps.events_below()));
            return;
    }
}

// One connection cycle: connect, then frames until the stream ends. Ok = clean close.
asio::awaitable<Result<Ok>> connection_cycle(const std::string& path, Ingest& ingest, TimeSteps& steps) {
    unix_socket socket(co_await asio::this_coro::executor);
    asio::local::stream_protocol::endpoint endpoint;
    try {
        endpoint = asio::local::stream_protocol::endpoint(path);
    } catch (const boost::system::system_error& e) {
        // A path the platform cannot use as a socket address (too long for sun_path).
        co_return Error(core::os_error_text(e.code()));
    }
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(core::os_error_text(ec));

    // The state first, then the line that announces it: a reader of the log finds it so.
    metrics::translator_connected().set(1);
    metrics::translator_time_steps_back_total().inc(0);  // listed from the first connection on
    VLOG_INFO(log::kIpcClient, "connected to translator", log::text("path", path));

    // Everything the socket has is read at once and cut into frames, so a busy loop costs
    // one read per wake-up rather than two per frame; the outcomes are those of reading
    // frame by frame (clean end only at a boundary or inside a length, "early eof" inside a
    // body, the oversized-length error as soon as the length is seen).
    core::FrameSplitter splitter;
    std::vector<char> buffer(kReadBufferBytes);
    for (;;) {
        for (;;) {
            core::FrameResult frame = splitter.next();
            if (!frame) co_return std::move(frame).error();
            if (!*frame) break;  // needs more bytes
            auto event = core::decode_event(**frame);
            if (!event) {
                VLOG_ERROR(log::kIpcClient, "failed to deserialise event from IPC",
                           log::display("err", event.error().message()));
                continue;
            }
            const std::int64_t time_us = event->time_us;
            if (const auto seen = steps.observe(time_us); seen != TimeSteps::Seen::in_order) [[unlikely]]
                note_time_step(seen, steps, time_us);
            ingest.publish(std::make_shared<const PublishedEvent>(std::move(*event)));
        }
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (rec == asio::error::eof) co_return splitter.finish();
        if (rec) co_return Error(core::os_error_text(rec));
        splitter.feed(std::string_view(buffer.data(), n));
    }
}

}  // namespace

asio::awaitable<void> run_translator_link(std::string socket_path, std::shared_ptr<Ingest> ingest) {
    std::chrono::milliseconds backoff = kInitialBackoff;
    std::uint32_t consecutive_failures = 0;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    TimeSteps steps;  // across connections: a translator restarted with an earlier clock steps back too
    for (;;) {
        metrics::translator_connected().set(0);
        auto result = co_await connection_cycle(socket_path, *ingest, steps);
        if (result) {
            VLOG_WARN(log::kIpcClient, "translator IPC closed cleanly, reconnecting");
            backoff = kInitialBackoff;
            consecutive_failures = 0;
        } else {
            ++consecutive_failures;
            const std::string& err = result.error().message();
            if (consecutive_failures < kLoudFailureThreshold)
                VLOG_WARN(log::kIpcClient, "translator IPC connect failed, retrying after backoff",
                          log::display("err", err), log::text("path", socket_path),
                          log::unum("consecutive_failures", consecutive_failures));
            else
                VLOG_ERROR(log::kIpcClient,
                           "translator IPC unreachable \xe2\x80\x94 is the translator running and RuntimeDirectory preserved?",
                           log::display("err", err), log::text("path", socket_path),
                           log::unum("consecutive_failures", consecutive_failures));
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(asio::use_awaitable);
        backoff = std::min(backoff * 2, kMaxBackoff);
    }
}

}  // namespace vantrel
