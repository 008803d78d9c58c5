/*
 * Builds one node and runs it until shutdown. Node::open opens the history store first, so a node
 * that cannot record history never listens. run then wires the bus to its sinks: the history, and
 * in the publish role the stream publisher. It picks the archive cursors are served from, which is
 * the history, or the NATS stream whenever NATS is configured. The feed is either the translator
 * link or a stream source, and the subscriber and metrics listeners start alongside. After the
 * supervisor returns, run flushes the publisher and stops the history; SIGHUP calls reload, which
 * applies only kLiveSettings.
 */
#include "server/node.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>

#include "server/history/history.hpp"
#include "server/history/stream_archive.hpp"
#include "server/history/stream_publisher.hpp"
#include "server/logging.hpp"
#include "server/metrics_listener.hpp"
#include "server/nats/client.hpp"
#include "server/nats/sequence_map.hpp"
#include "server/process_metrics.hpp"
#include "server/sources/nats_source.hpp"
#include "server/sources/translator_link.hpp"
#include "server/subscribers/ws_server.hpp"

namespace vantrel {

namespace asio = boost::asio;

namespace {

// What SIGHUP may change while the process runs; everything else needs a restart.
constexpr std::string_view kLiveSettings[] = {
    "logging.level",
    "server.max_subscribers",
    "server.max_subscribers_per_ip",
    "server.max_new_subscribers_per_sec",
    "server.tcp_keepalive_secs",  // for subscribers admitted from then on
    "server.drain_secs",
};

// Used both at construction and by reload, so a reload maps the [server] values into admission
// exactly as at start.
AdmissionSettings admission_settings(const config::Server& s) {
    return {s.max_subscribers, s.max_subscribers_per_ip, s.max_new_subscribers_per_sec, s.tcp_keepalive_secs,
            s.proxy_protocol, static_cast<unsigned>(s.ipv6_prefix_length)};
}


// How subscriber connections are served, from the [server] settings. Durations are bounded
// (a year) so that deadlines computed from them cannot overflow the clock.
ConnectionSettings connection_settings(const config::Server& s) {
    // One year in seconds, 31,536,000; a setting of 2^64-1 seconds becomes this, which keeps now
    // plus it within the clock's range.
    static constexpr std::uint64_t kLongestSecs = 365ull * 24 * 3600;
    auto secs = [](std::uint64_t v) { return std::chrono::seconds(std::min<std::uint64_t>(v, kLongestSecs)); };
    ConnectionSettings c;
    c.replay_stall = secs(s.replay_stall_secs);
    c.hello_timeout = secs(s.hello_timeout_secs);
    c.max_options_bytes = s.max_options_bytes;
    c.option_limits = OptionLimits{s.max_wanted_dids, s.max_wanted_collections};
    c.option_changes_per_sec = static_cast<double>(s.max_option_changes_per_sec);
    c.option_changes_burst = s.option_changes_burst;
    c.max_filter_bytes = s.max_filter_bytes;
    return c;
}

}  // namespace

// Only logs: an unknown key never fails a load here, at start or on reload.
void warn_unknown_keys(const config::Config& cfg) {
    for (const auto& key : cfg.unknown_keys)
        VLOG_WARN(log::kServer, "unknown configuration key ignored", log::display("key", key));
}

// The publish role still reads the translator, so only the subscribe role names the stream as its
// source.
std::string source_name(const config::Config& cfg) {
    if (cfg.nats && cfg.nats->role == config::Nats::Role::subscribe) return "NATS stream " + cfg.nats->stream;
    return "translator";
}

Result<std::unique_ptr<Node>> Node::open(std::filesystem::path config_path, config::Config cfg, const char* env_log,
                                          const char* env_no_color) {
    // The node is built first and the rest reads node->cfg_, because cfg has been moved into it.
    std::unique_ptr<Node> node(new Node(std::move(config_path), std::move(cfg), env_log, env_no_color));
    // The store is opened before anything listens: a start that cannot record history fails.
    if (const auto& h = node->cfg_.history) {
        auto opened = history::History::open(*h);
        // The error keeps the store's own reason with the path as added context.
        if (!opened) return std::move(opened).error().context("open history at " + h->path);
        node->history_ = std::move(*opened);
        VLOG_INFO(log::kHistory, "history opened", log::text("path", h->path),
                  log::unum("next_seq", node->history_->next_seq()),
                  log::unum("oldest_seq", node->history_->oldest_seq()));
    }
    return node;
}

Node::Node(std::filesystem::path config_path, config::Config cfg, const char* env_log, const char* env_no_color)
    : config_path_(std::move(config_path)), cfg_(std::move(cfg)), env_log_(env_log), env_no_color_(env_no_color),
      admission_(std::make_shared<Admission>(admission_settings(cfg_.server))),
      health_(std::make_shared<http::Health>()) {}

Node::~Node() = default;

// No [nats] section means a standalone node; publish maps to "ingest" and subscribe to "edge".
const char* Node::role() const {
    if (!cfg_.nats) return "single";
    return cfg_.nats->role == config::Nats::Role::publish ? "ingest" : "edge";
}

int Node::run(Supervisor& supervisor, Runtime& runtime) {
    const config::Config& cfg = cfg_;
    EventBus::Sender bus(bus_capacity(cfg.server.per_subscriber_buffer));
    // The history's threads are registered with the supervisor under the history.path setting.
    if (history_) history_->start(supervisor.threads("history.path", cfg.history->path));

    // The places an event is kept besides the bus, and where cursors are served from. With the
    // NATS stream: an ingest node publishes to it, an edge is fed by it instead of a link; both
    // serve cursors from it.
    std::vector<std::shared_ptr<EventSink>> sinks;
    // Stays null when neither history nor NATS is configured.
    std::shared_ptr<history::Archive> archive = history_;
    if (history_) sinks.push_back(history_);
    std::shared_ptr<nats::NatsClient> client;
    std::shared_ptr<nats::SequenceMap> map;
    std::shared_ptr<history::StreamArchive> stream_archive;
    if (cfg.nats) {
        client = std::make_shared<nats::NatsClient>(*cfg.nats);
        map = std::make_shared<nats::SequenceMap>();
        // Left empty in the subscribe role; the archive's writes_failing tests it before calling,
        // so there it always reports false.
        std::function<bool()> dropping;
        if (cfg.nats->role == config::Nats::Role::publish) {
            publisher_ = std::make_shared<history::StreamPublisher>(client, map);
            dropping = [p = publisher_.get()] { return p->dropping(); };
            // As a sink, the publisher is handed each event Ingest sends on the bus.
            sinks.push_back(publisher_);
        }
        stream_archive = std::make_shared<history::StreamArchive>(client, map, std::move(dropping));
        // With NATS, cursors are served from the stream even when a history is configured; the
        // history then only records.
        archive = stream_archive;
    }
    auto ingest = std::make_shared<Ingest>(bus, std::move(sinks));

    try {
        runtime.start();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        // std::_Exit ends the process at once, without destructors or atexit handlers, with status
        // 101.
        std::_Exit(101);
    }

    if (cfg.nats) {
        const auto threads = supervisor.threads("nats.url", cfg.nats->url);
        if (publisher_) {
            // A stream deleted and created anew makes every cached replay chunk stale, so the
            // archive drops them.
            publisher_->on_recreated = [a = stream_archive.get()] { a->forget(); };
            publisher_->start(threads);
        } else {
            // The source feeds the same Ingest a link would, so its events reach the bus and the
            // sinks the same way.
            source_ = std::make_shared<StreamSource>(client, map, ingest);
            source_->on_recreated = [a = stream_archive.get()] { a->forget(); };
            source_->start(threads);
        }
        // Runs in both roles, since both serve cursors from the stream.
        stream_archive->start();
        VLOG_INFO(log::kNats, "NATS stream configured", log::text("url", cfg.nats->url),
                  log::text("role", cfg.nats->role == config::Nats::Role::publish ? "publish" : "subscribe"),
                  log::text("stream", cfg.nats->stream), log::text("subject", cfg.nats->subject));
    }

    process_metrics::set_role(role());
    asio::io_context& first_loop = runtime.loop(0);
    asio::io_context& last_loop = runtime.loop(runtime.size() - 1);
    // The translator link runs when no stream source exists, that is, standalone or in the publish
    // role.
    if (!source_) {
        asio::co_spawn(runtime.source_loop(), run_translator_link(cfg.server.ipc_socket_path, ingest),
                       supervisor.on_void_end({"ipc_client", 1, "ipc_socket_path", cfg.server.ipc_socket_path}));
    }
    auto drain = std::make_shared<SubscriberDrain>();
    auto node = std::make_shared<status_page::Node>(role(), source_name(cfg), cfg.server.ws_bind, cfg.server.metrics.bind);
    asio::co_spawn(first_loop,
                   run_ws_server(runtime, SubscriberListener{cfg.server.ws_bind, bus, admission_, archive, health_, drain,
                                                             connection_settings(cfg.server),
                                                             [node](std::string local) {
                                                                 // Passes the address the listener actually bound to
                                                                 // the status page, which may differ from the
                                                                 // configured ws_bind.
                                                                 node->set_ws_address(std::move(local));
                                                             }}),
                   supervisor.on_end({"ws_server", 2, "ws_bind", cfg.server.ws_bind}));
    // With a runtime of one loop, the metrics listener shares the first loop with the subscriber
    // server.
    asio::co_spawn(last_loop, run_metrics_listener(runtime, MetricsListener{cfg.server.metrics.bind, node, health_}),
                   supervisor.on_end({"metrics", 3, "metrics.bind", cfg.server.metrics.bind}));

    // SIGTERM drains: /health and /subscribe answer "draining", the subscribers are closed
    // (1001) spread over drain_secs, and the process ends once they are gone (or their closes
    // timed out). SIGHUP reloads.
    const int status = supervisor.run({
        [&](std::chrono::steady_clock::duration over) {
            // /health turns to "draining" before any subscriber is closed; drain then spreads the
            // closes over the time given.
            health_->drain();
            drain->drain(over);
        },
        [drain] { return drain->connected(); },
        [&] { return cfg_.server.drain_secs; },
        [&] { reload(); },
    });
    // What the link handed to the NATS stream gets a moment to reach it, and what the history
    // has queued is stored.
    if (publisher_) publisher_->flush(history::kExitFlushWait);
    // Runs after the publisher's bounded flush, so stopping the history waits at most
    // kExitFlushWait on it.
    if (history_) history_->stop();
    return status;
}

void Node::reload() {
    // On a failed load, nothing in cfg_ or admission has been touched yet.
    auto loaded = config::load_config(config_path_);
    if (!loaded) {
        std::string err;
        // The error chain is joined outermost first with ": ", for example "load config: parse:
        // bad value".
        for (const auto& part : loaded.error().chain()) err += (err.empty() ? "" : ": ") + part;
        VLOG_ERROR(log::kServer, "configuration reload failed, nothing changed", log::display("err", err));
        return;
    }
    warn_unknown_keys(*loaded);
    // Taken before any change to cfg_, so the comparison below sees the old values.
    const auto before = config::settings_of(cfg_);
    const auto after = config::settings_of(*loaded);
    // The new values are applied first, then each change is logged.
    if (loaded->logging.level != cfg_.logging.level) {
        std::ostringstream warnings;
        // Built with the same environment overrides as at start, so the new level applies under
        // them.
        auto options = log::make_log_options(loaded->logging, env_log_, env_no_color_, warnings);
        std::cerr << warnings.str();
        (void)log::set_filter(std::move(options.filter));
        cfg_.logging.level = loaded->logging.level;
    }
    auto& s = cfg_.server;
    const auto& n = loaded->server;
    s.max_subscribers = n.max_subscribers;
    s.max_subscribers_per_ip = n.max_subscribers_per_ip;
    s.max_new_subscribers_per_sec = n.max_new_subscribers_per_sec;
    s.tcp_keepalive_secs = n.tcp_keepalive_secs;
    s.drain_secs = n.drain_secs;
    // Admission gets the whole set at once, including values that did not change.
    admission_->reconfigure(admission_settings(s));

    std::uint64_t applied = 0, restart = 0;
    // Pairs entries by index up to the shorter list; keys absent from either side are not
    // compared.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i].value == after[i].value) continue;
        const auto& key = before[i].key;
        // Keys outside the list are only logged; cfg_ keeps their old values, so every later
        // reload reports them again until a restart.
        if (std::find(std::begin(kLiveSettings), std::end(kLiveSettings), key) != std::end(kLiveSettings)) {
            ++applied;
            VLOG_INFO(log::kServer, "configuration setting changed", log::display("key", key),
                      log::display("from", before[i].value), log::display("to", after[i].value));
        } else {
            ++restart;
            VLOG_WARN(log::kServer, "configuration setting changed, applies after a restart", log::display("key", key),
                      log::display("from", before[i].value), log::display("to", after[i].value));
        }
    }
    // Logged even when nothing changed, with both counts at zero.
    VLOG_INFO(log::kServer, "configuration reloaded", log::unum("applied", applied),
              log::unum("needs_restart", restart));
}

}  // namespace vantrel
