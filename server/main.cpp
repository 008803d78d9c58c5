// vantrel-server: the command line, the configuration, logging and the signals, then the node
// for its role (node.hpp) until the supervisor's stop (supervisor.hpp).
//
// --check-config checks the file and exits. Start-up failures are printed on standard error,
// whether logging exists yet or not, with their exit status (1 for the configuration or the
// history store, 2 for the command line, 101 for the runtime, the signals or logging).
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

#include "server/bus/compression.hpp"
#include "server/check_config.hpp"
#include "server/config.hpp"
#include "server/logging.hpp"
#include "server/node.hpp"
#include "server/runtime.hpp"
#include "server/supervisor.hpp"

namespace vantrel {
namespace {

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
    // supervisor is never destroyed (the process ends with _Exit, or returns early with it
    // still held here), so that no signal gets its default action back while the process
    // winds down.
    static Supervisor* supervisor = nullptr;
    try {
        supervisor = new Supervisor();
    } catch (const std::exception& e) {
        std::cerr << "Failed taking the signals: " << e.what() << "\n";
        return 101;
    }
    // An edge has no translator socket: it names its source instead.
    const bool edge = cfg->nats && cfg->nats->role == config::Nats::Role::subscribe;
    const std::string source = source_name(*cfg);
    VLOG_INFO(log::kServer, "vantrel-server starting",
              edge ? log::text("source", source) : log::text("ipc", cfg->server.ipc_socket_path),
              log::text("ws_bind", cfg->server.ws_bind),
              log::flag("dict_available", compression_dictionary().has_value()));
    warn_unknown_keys(*cfg);
    raise_open_file_limit();

    auto node = Node::open(args.config, std::move(*cfg), env_log, env_no_color);
    if (!node) {
        std::cerr << config::format_startup_error(node.error());
        return 1;
    }
    const int status = (*node)->run(*supervisor, *runtime);

    // Every task still alive is dropped at once: its sockets close with no further exchange.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
