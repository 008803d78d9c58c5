/*
 * Serves the metrics endpoint: binds the acceptor, reports the bound address to the status node,
 * and logs it. It then starts the status sampler on the same executor, filling a StatusHistory
 * shared with the page handler, and serves HTTP until the serve loop returns. Requests go by path
 * to the status page, its JSON data, the probes or /metrics; any other path gets 404.
 */
#include "server/metrics_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http.hpp>

#include "server/logging.hpp"
#include "server/runtime.hpp"
#include "server/status_history.hpp"

namespace vantrel {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

asio::awaitable<std::optional<Error>> run_metrics_listener(Runtime& runtime, MetricsListener listener) {
    auto acceptor = http::bind_listener(co_await asio::this_coro::executor, listener.bind);
    // A bind failure is the only error returned; nothing has been started yet.
    if (!acceptor) co_return std::move(acceptor).error();
    listener.node->set_metrics_address(http::local_address(*acceptor));
    VLOG_INFO(log::kServer, "metrics endpoint listening", log::text("bind", listener.bind),
              log::display("local", http::local_address(*acceptor)));
    // Both live as long as the process: serving never ends while it runs.
    auto history = std::make_shared<StatusHistory>();
    // The completion handler's copy of history keeps it alive alongside the request handler's
    // copy. When ep is null, the sampler ended normally and nothing is logged.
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
        [history, node = std::move(listener.node), health = std::move(listener.health)](
            http::Request& req, boost::beast::tcp_stream&,
            const http::Client&) -> asio::awaitable<std::optional<http::Response>> {
            // Only the target's path is compared, so a query string does not affect routing.
            const auto path = http::split_target(req.target()).path;
            if (path == "/status") co_return status_page::response(req);
            if (path == "/status.json") co_return status_page::data_response(req, *node, *history);
            // Tried after the status paths; a path the probes do not take yields nullopt and falls
            // through to the /metrics check.
            if (auto probe = http::probe_response(path, req, *health)) co_return probe;
            if (path != "/metrics") co_return http::empty_response(404);
            // Only /metrics checks the method here: GET and HEAD are served, and any other method
            // gets method_not_allowed.
            if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head)
                co_return http::method_not_allowed();
            co_return http::metrics_response();
        },
        log::kServer);
    co_return std::nullopt;
}

}  // namespace vantrel
