// vantrel-server: start-up, the three long-lived tasks, the metrics task, and reloads.
//
// The main thread parses the command line (--check-config checks the file and exits),
// loads the configuration, installs logging, takes the signals (Supervisor) and starts the
// tasks; then the supervisor waits for the first of: SIGINT, the end of a SIGTERM drain, or
// the end of ipc_client, ws_server or metrics, logs it and gives the exit status (0 for a
// signal, 1 for a task that ended). Nothing else is drained, except that the history stores
// what it has queued and the NATS stream publisher gets a moment for what it holds. SIGHUP
// reloads the file: what can change while running is applied, the rest is named.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>

#include "server/bus/bus.hpp"
#include "server/bus/compression.hpp"
#include "server/check_config.hpp"
#include "server/config.hpp"
#include "server/history/history.hpp"
#include "server/http.hpp"
#include "server/nats/stream.hpp"
#include "server/process_metrics.hpp"
#include "server/sources/ipc_client.hpp"
#include "server/status_history.hpp"
#include "server/status_page.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/runtime.hpp"
#include "server/subscribers/admission.hpp"
#include "server/subscribers/ws_server.hpp"
#include "server/supervisor.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The metrics task: /metrics and the status page, on a listener of its own, and the sampler
// of the page's five minutes on the same loop. Returns only the bind error.
asio::awaitable<std::optional<Error>> run_metrics(Runtime& runtime, std::string bind,
                                                 std::shared_ptr<status_page::Node> node) {
    auto acceptor = http::bind_listener(co_await asio::this_coro::executor, bind);
    if (!acceptor) co_return std::move(acceptor).error();
    node->set_metrics_address(http::local_address(*acceptor));
    VLOG_INFO(log::kServer, "metrics endpoint listening", log::text("bind", bind),
              log::display("local", http::local_address(*acceptor)));
    // Both live as long as the process: serving never ends while it runs.
    auto history = std::make_shared<StatusHistory>();
    asio::co_spawn(co_await asio::this_coro::executor, run_status_sampler(*history), [history](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            VLOG_ERROR(log::kServer, "status page sampler failed", log::display("err", e.what()));
        } catch (...) {
            VLOG_ERROR(log::kServer, "status page sampler failed");
        }
    });
    co_await http::serve(
        std::move(*acceptor), runtime,
        [history, node = std::move(node)](http::Request& req, boost::beast::tcp_stream&,
                                          const http::Client&) -> asio::awaitable<std::optional<http::Response>> {
            const auto path = http::split_target(req.target()).path;
            if (path == "/status") co_return status_page::response(req);
            if (path == "/status.json") co_return status_page::data_response(req, *node, *history);
            if (auto probe = http::probe_response(path, req)) co_return probe;
            if (path != "/metrics") co_return http::empty_response(404);
            if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
                co_return http::method_not_allowed();
            co_return http::metrics_response();
        },
        log::kServer);
    co_return std::nullopt;
}

// What SIGHUP may change while the process runs; everything else needs a restart.
constexpr std::string_view kLiveSettings[] = {
    "logging.level",
    "server.max_subscribers",
    "server.max_subscribers_per_ip",
    "server.max_new_subscribers_per_sec",
    "server.tcp_keepalive_secs",  // for subscribers admitted from then on
    "server.drain_secs",
};

AdmissionSettings admission_settings(const config::Server& s) {
    return {s.max_subscribers, s.max_subscribers_per_ip, s.max_new_subscribers_per_sec, s.tcp_keepalive_secs,
            s.proxy_protocol, static_cast<unsigned>(s.ipv6_prefix_length)};
}

void warn_unknown_keys(const config::Config& cfg) {
    for (const auto& key : cfg.unknown_keys)
        VLOG_WARN(log::kServer, "unknown configuration key ignored", log::display("key", key));
}

// The configuration in force and what a reload applies it to. Used on the main thread only.
struct Running {
    std::filesystem::path path;
    config::Config cfg;
    std::shared_ptr<Admission> admission;
    const char* env_log;
    const char* env_no_color;

    // SIGHUP: reads the file again and applies what can change without a restart. A file that
    // no longer loads changes nothing.
    void reload() {
        auto loaded = config::load_config(path);
        if (!loaded) {
            std::string err;
            for (const auto& part : loaded.error().chain()) err += (err.empty() ? "" : ": ") + part;
            VLOG_ERROR(log::kServer, "configuration reload failed, nothing changed", log::display("err", err));
            return;
        }
        warn_unknown_keys(*loaded);
        const auto before = config::settings_of(cfg);
        const auto after = config::settings_of(*loaded);
        // The new values are applied first, then each change is logged.
        if (loaded->logging.level != cfg.logging.level) {
            std::ostringstream warnings;
            auto options = log::make_log_options(loaded->logging, env_log, env_no_color, warnings);
            std::cerr << warnings.str();
            (void)log::set_filter(std::move(options.filter));
            cfg.logging.level = loaded->logging.level;
        }
        auto& s = cfg.server;
        const auto& n = loaded->server;
        s.max_subscribers = n.max_subscribers;
        s.max_subscribers_per_ip = n.max_subscribers_per_ip;
        s.max_new_subscribers_per_sec = n.max_new_subscribers_per_sec;
        s.tcp_keepalive_secs = n.tcp_keepalive_secs;
        s.drain_secs = n.drain_secs;
        admission->reconfigure(admission_settings(s));

        std::uint64_t applied = 0, restart = 0;
        for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
            if (before[i].value == after[i].value) continue;
            const auto& key = before[i].key;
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
        VLOG_INFO(log::kServer, "configuration reloaded", log::unum("applied", applied),
                  log::unum("needs_restart", restart));
    }
};

// How subscriber connections are served, from the [server] settings. Durations are bounded
// (a year) so that deadlines computed from them cannot overflow the clock.
ConnectionSettings connection_settings(const config::Server& s) {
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

int run_server(Running& running, Supervisor& supervisor, Runtime& runtime, std::shared_ptr<history::History> history) {
    const config::Config& cfg = running.cfg;
    EventBus::Sender bus(bus_capacity(cfg.server.per_subscriber_buffer));

    try {
        runtime.start();
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        std::_Exit(101);
    }

    // With the NATS stream: a publishing node feeds it from the link, a subscribing node is
    // fed by it instead of a link; both serve cursors from it.
    std::shared_ptr<history::Archive> archive = history;
    std::shared_ptr<nats::StreamPublisher> publisher;
    std::shared_ptr<nats::StreamSource> source;
    std::shared_ptr<nats::StreamArchive> stream_archive;
    if (cfg.nats) {
        auto client = std::make_shared<nats::NatsClient>(*cfg.nats);
        auto map = std::make_shared<nats::SequenceMap>();
        std::function<bool()> dropping;
        if (cfg.nats->role == config::Nats::Role::publish) {
            publisher = std::make_shared<nats::StreamPublisher>(client, map);
            dropping = [p = publisher.get()] { return p->dropping(); };
        } else {
            source = std::make_shared<nats::StreamSource>(client, map, bus);
        }
        stream_archive = std::make_shared<nats::StreamArchive>(client, map, std::move(dropping));
        if (source) {
            source->on_recreated = [a = stream_archive.get()] { a->forget(); };
            source->start();
        } else {
            publisher->on_recreated = [a = stream_archive.get()] { a->forget(); };
            publisher->start();
        }
        stream_archive->start();
        archive = stream_archive;
        VLOG_INFO(log::kNats, "NATS stream configured", log::text("url", cfg.nats->url),
                  log::text("role", cfg.nats->role == config::Nats::Role::publish ? "publish" : "subscribe"),
                  log::text("stream", cfg.nats->stream), log::text("subject", cfg.nats->subject));
    }

    const char* role = !cfg.nats ? "single" : cfg.nats->role == config::Nats::Role::publish ? "ingest" : "edge";
    process_metrics::set_role(role);
    asio::io_context& first_loop = runtime.loop(0);
    asio::io_context& last_loop = runtime.loop(runtime.size() - 1);
    if (!source) {
        asio::co_spawn(runtime.source_loop(), run_ipc_client(cfg.server.ipc_socket_path, bus, history, publisher),
                       supervisor.on_void_end({"ipc_client", 1, "ipc_socket_path", cfg.server.ipc_socket_path}));
    }
    auto drain = std::make_shared<SubscriberDrain>();
    auto node = std::make_shared<status_page::Node>(role, cfg.server.ws_bind, cfg.server.metrics.bind);
    asio::co_spawn(first_loop,
                   run_ws_server(runtime, cfg.server.ws_bind, bus, running.admission, archive, drain,
                                 connection_settings(cfg.server),
                                 [node](std::string local) { node->set_ws_address(std::move(local)); }),
                   supervisor.on_end({"ws_server", 2, "ws_bind", cfg.server.ws_bind}));
    asio::co_spawn(last_loop, run_metrics(runtime, cfg.server.metrics.bind, node),
                   supervisor.on_end({"metrics", 3, "metrics.bind", cfg.server.metrics.bind}));

    // SIGTERM drains: /health and /subscribe answer "draining", the subscribers are closed
    // (1001) spread over drain_secs, and the process ends once they are gone (or their closes
    // timed out). SIGHUP reloads.
    const int status = supervisor.run({
        [&](std::chrono::steady_clock::duration over) {
            http::set_draining();
            drain->drain(over);
        },
        [] { return static_cast<std::uint64_t>(std::max<std::int64_t>(metrics::subscribers_connected().get(), 0)); },
        [&] { return running.cfg.server.drain_secs; },
        [&] { running.reload(); },
    });
    // What the link handed to the NATS stream gets a moment to reach it.
    if (publisher) publisher->flush(nats::kExitFlushWait);
    return status;
}

// Lets the server hold as many connections as the hard limit allows.
void raise_open_file_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    VLOG_DEBUG(log::kServer, "open file limit", log::unum("nofile", lim.rlim_cur));
}

}  // namespace
}  // namespace vantrel

int main(int argc, char** argv) {
    using namespace vantrel;
    // A closed standard output or peer must surface as a write error, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Operators send SIGHUP to reload: it never ends the process, from here until the
    // supervisor takes it.
    std::signal(SIGHUP, SIG_IGN);
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        return 101;
    }

    auto parsed = config::parse_command_line(argc, argv, std::getenv("VANTREL_CONFIG"), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& args = std::get<config::Args>(parsed);
    if (args.check_only) return config::run_check_config(args.config, std::cout, std::cerr);
    auto cfg = config::load_config(args.config);
    if (!cfg) {
        std::cerr << config::format_startup_error(cfg.error());
        return 1;
    }

    const char* env_log = std::getenv("VANTREL_LOG");
    const char* env_no_color = std::getenv("NO_COLOR");
    if (auto installed = log::install_logging(cfg->logging, env_log, env_no_color, std::cerr); !installed) {
        std::cerr << config::format_startup_error(installed.error());
        return 101;
    }
    // Signals are taken before anything is announced or started, and for good: the
    // supervisor is never destroyed (the process ends with _Exit), so that no signal gets
    // its default action back while the process winds down.
    Supervisor* supervisor = nullptr;
    try {
        supervisor = new Supervisor();
    } catch (const std::exception& e) {
        std::cerr << "Failed taking the signals: " << e.what() << "\n";
        return 101;
    }
    VLOG_INFO(log::kServer, "vantrel-server starting", log::text("ipc", cfg->server.ipc_socket_path),
              log::text("ws_bind", cfg->server.ws_bind),
              log::flag("dict_available", compression_dictionary().has_value()));
    warn_unknown_keys(*cfg);
    raise_open_file_limit();

    // The store is opened before anything listens: a start that cannot record history fails.
    std::shared_ptr<history::History> history;
    if (cfg->history) {
        auto opened = history::History::open(*cfg->history);
        if (!opened) {
            std::cerr << config::format_startup_error(
                std::move(opened).error().context("open history at " + cfg->history->path));
            return 1;
        }
        history = std::move(*opened);
        VLOG_INFO(log::kHistory, "history opened", log::text("path", cfg->history->path),
                  log::unum("next_seq", history->next_seq()), log::unum("oldest_seq", history->oldest_seq()));
        history->start();
    }

    auto admission = std::make_shared<Admission>(admission_settings(cfg->server));
    Running running{args.config, std::move(*cfg), std::move(admission), env_log, env_no_color};
    const int status = run_server(running, *supervisor, *runtime, history);

    // What the history has queued is stored before the process ends.
    if (history) history->stop();

    // Every task still alive is dropped at once: its sockets close with no further exchange.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
