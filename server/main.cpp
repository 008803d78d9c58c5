// vantrel-server: start-up, supervision of the three long-lived tasks, and the metrics task.
//
// The main thread parses the command line, loads the configuration, installs logging and
// then waits for the first of: SIGINT, or the end of ipc_client, ws_server or metrics. It
// logs which came first and the process exits with status 0; nothing is drained, except
// that the history stores what it has queued and the NATS stream publisher gets a moment
// for what it holds.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>

#include "server/bus/bus.hpp"
#include "server/bus/compression.hpp"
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
#include "server/subscribers/ws_server.hpp"

namespace vantrel {
namespace {

// How often the drain looks whether every subscriber is gone, and how long past drain_secs
// it waits for the last close frames (each bounded by the connection's own 5 s grace).
constexpr std::chrono::milliseconds kDrainPoll{50};
constexpr std::chrono::seconds kDrainCloseGrace{6};
constexpr std::uint64_t kLongestDrainSecs = 365ull * 24 * 3600;

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// The metrics task: /metrics and the status page, on a listener of its own, and the sampler
// of the page's five minutes on the same loop. Returns only the bind error.
asio::awaitable<std::optional<Error>> run_metrics(Runtime& runtime, status_page::Node node) {
    auto acceptor = http::bind_listener(co_await asio::this_coro::executor, node.metrics_bind);
    if (!acceptor) co_return std::move(acceptor).error();
    VLOG_INFO(log::kServer, "metrics endpoint listening", log::text("bind", node.metrics_bind));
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
            if (path == "/status.json") co_return status_page::data_response(req, node, *history);
            if (auto probe = http::probe_response(path, req)) co_return probe;
            if (path != "/metrics") co_return http::empty_response(404);
            if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
                co_return http::method_not_allowed();
            co_return http::metrics_response();
        },
        log::kServer);
    co_return std::nullopt;
}

// How one supervised task ended.
struct TaskEnd {
    enum class Kind { ok, error, panic } kind;
    const char* task;
    std::string err;
};

TaskEnd panic_end(const char* task, int id, std::exception_ptr ep) {
    std::string err = "task " + std::to_string(id) + " panicked";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        err += " with message ";
        log::append_quoted(err, e.what());
    } catch (...) {
    }
    return {TaskEnd::Kind::panic, task, std::move(err)};
}

void report_task_end(const TaskEnd& end) {
    switch (end.kind) {
        case TaskEnd::Kind::ok:
            VLOG_INFO(log::kServer, "task returned Ok", log::text("task", end.task));
            break;
        case TaskEnd::Kind::error:
            VLOG_ERROR(log::kServer, "task exited with error", log::text("task", end.task),
                       log::display("err", end.err));
            break;
        case TaskEnd::Kind::panic:
            VLOG_ERROR(log::kServer, "task panicked or was cancelled", log::text("task", end.task),
                       log::display("err", end.err));
            break;
    }
}

// What the task ends and the signal handler share with the main thread. Handlers on the
// worker loops hold it by reference count: a task that ends after the first one was handled
// still finds it alive, whatever the main thread is doing by then.
struct Supervision {
    asio::io_context main_loop{1};
    std::optional<TaskEnd> first_end;
    bool sigint = false;    // stopped at once by a signal
    bool draining = false;  // SIGTERM received
    bool drained = false;   // the drain ended
    std::chrono::steady_clock::time_point drain_deadline{};

    // Task ends arrive on the workers and are handed to the main thread; the first one wins.
    static void end(const std::shared_ptr<Supervision>& self, TaskEnd end) {
        asio::post(self->main_loop, [self, end = std::move(end)]() mutable {
            if (self->first_end || self->sigint || self->drained) return;
            self->first_end = std::move(end);
            self->main_loop.stop();
        });
    }
};

// How subscriber connections are served, from the [server] settings. Durations are bounded
// (a year) so that deadlines computed from them cannot overflow the clock.
ConnectionSettings connection_settings(const config::Server& s) {
    auto secs = [](std::uint64_t v) { return std::chrono::seconds(std::min<std::uint64_t>(v, kLongestDrainSecs)); };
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

void run_server(const config::Config& cfg, Runtime& runtime, std::shared_ptr<history::History> history) {
    EventBus::Sender bus(bus_capacity(cfg.server.per_subscriber_buffer));
    auto sup = std::make_shared<Supervision>();

    auto error_task = [sup](const char* task, int id) {
        return [sup, task, id](std::exception_ptr ep, std::optional<Error> err) {
            if (ep) Supervision::end(sup, panic_end(task, id, ep));
            else if (err) Supervision::end(sup, {TaskEnd::Kind::error, task, err->message()});
            else Supervision::end(sup, {TaskEnd::Kind::ok, task, {}});
        };
    };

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
                       [sup](std::exception_ptr ep) {
                           Supervision::end(sup, ep ? panic_end("ipc_client", 1, ep)
                                                    : TaskEnd{TaskEnd::Kind::ok, "ipc_client", {}});
                       });
    }
    auto drain = std::make_shared<SubscriberDrain>();
    const AdmissionLimits limits{cfg.server.max_subscribers_per_ip, cfg.server.max_new_subscribers_per_sec,
                                 cfg.server.tcp_keepalive_secs, cfg.server.proxy_protocol};
    asio::co_spawn(first_loop,
                   run_ws_server(runtime, cfg.server.ws_bind, bus, cfg.server.max_subscribers, archive, limits, drain,
                                 connection_settings(cfg.server)),
                   error_task("ws_server", 2));
    asio::co_spawn(last_loop, run_metrics(runtime, {role, cfg.server.ws_bind, cfg.server.metrics.bind}), error_task("metrics", 3));

    // Installed only now: before this point SIGINT and SIGTERM keep their default effect.
    // SIGINT stops at once. SIGTERM drains: /health and /subscribe answer "draining", the
    // subscribers are closed (1001) spread over drain_secs, and the process ends once they
    // are gone (or their closes timed out); a second SIGTERM or a SIGINT stops at once.
    asio::signal_set signals(sup->main_loop);
    boost::system::error_code ec;
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    asio::steady_timer drain_watch(sup->main_loop);
    // Bounded so that deadlines computed from it cannot overflow the clock (a year is more
    // than any drain needs).
    const auto drain_over = std::chrono::seconds(std::min<std::uint64_t>(cfg.server.drain_secs, kLongestDrainSecs));
    std::function<void()> watch_drain;
    const char* stopped_by = nullptr;
    std::function<void()> wait_signal = [&] {
        signals.async_wait([&](const boost::system::error_code& e, int signo) {
            if (e == asio::error::operation_aborted || sup->first_end) return;
            if (signo == SIGTERM && !sup->draining) {
                sup->draining = true;
                VLOG_INFO(log::kServer, "SIGTERM received, draining");
                http::set_draining();
                drain->drain(drain_over);
                sup->drain_deadline = std::chrono::steady_clock::now() + drain_over + kDrainCloseGrace;
                watch_drain();
                wait_signal();
                return;
            }
            stopped_by = signo == SIGINT ? "SIGINT received, shutting down" : "SIGTERM received, shutting down";
            sup->sigint = true;
            sup->main_loop.stop();
        });
    };
    watch_drain = [&] {
        drain_watch.expires_after(kDrainPoll);
        drain_watch.async_wait([&](const boost::system::error_code& e) {
            if (e) return;
            if (metrics::subscribers_connected().get() > 0 && std::chrono::steady_clock::now() < sup->drain_deadline) {
                watch_drain();
                return;
            }
            if (const auto left = metrics::subscribers_connected().get(); left > 0)
                VLOG_WARN(log::kServer, "drain deadline passed, closing the remaining subscribers",
                          log::unum("remaining", static_cast<std::uint64_t>(left)));
            sup->drained = true;
            sup->main_loop.stop();
        });
    };
    if (ec) {
        sup->sigint = true;  // no listener: handled exactly like a received SIGINT
        stopped_by = "SIGINT received, shutting down";
    } else {
        wait_signal();
        sup->main_loop.run();
    }
    if (sup->drained)
        VLOG_INFO(log::kServer, "drained");
    else if (sup->sigint)
        VLOG_INFO(log::kServer, stopped_by);
    else
        report_task_end(*sup->first_end);
    // What the link handed to the NATS stream gets a moment to reach it.
    if (publisher) publisher->flush(nats::kExitFlushWait);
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
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
    } catch (const std::exception& e) {
        std::cerr << "Failed building the Runtime: " << e.what() << "\n";
        return 101;
    }

    auto parsed = config::parse_command_line(argc, argv, std::getenv("VANTREL_CONFIG"), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    auto cfg = config::load_config(std::get<config::Args>(parsed).config);
    if (!cfg) {
        std::cerr << config::format_startup_error(cfg.error());
        return 1;
    }

    if (auto installed = log::install_logging(cfg->logging, std::getenv("VANTREL_LOG"), std::getenv("NO_COLOR"), std::cerr);
        !installed) {
        std::cerr << config::format_startup_error(installed.error());
        return 101;
    }
    VLOG_INFO(log::kServer, "vantrel-server starting", log::text("ipc", cfg->server.ipc_socket_path),
              log::text("ws_bind", cfg->server.ws_bind),
              log::flag("dict_available", compression_dictionary().has_value()));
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

    run_server(*cfg, *runtime, history);

    // What the history has queued is stored before the process ends.
    if (history) history->stop();

    // Every task still alive is dropped at once: its sockets close with no further exchange.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
