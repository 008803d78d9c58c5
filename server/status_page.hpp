// The status page of the metrics listener: /status, one self-contained HTML document
// (status_page.html, compiled in) that reads /status.json once when it opens, then polls
// /metrics on the same origin once a second and charts the last five minutes.
#pragma once

#include <mutex>
#include <string>

#include "server/http.hpp"
#include "server/status_history.hpp"

namespace vantrel::status_page {

// Which node this is, as the page's header shows it. The listeners' addresses are the ones
// they bound (the port the system chose when the configuration says 0), set by each listener
// once it is bound, the configured text until then; any thread may read them.
class Node {
public:
    Node(std::string role, std::string source, std::string ws_bind, std::string metrics_bind)
        : role_(std::move(role)), source_(std::move(source)), ws_(std::move(ws_bind)), metrics_(std::move(metrics_bind)) {}

    const std::string& role() const { return role_; }  // single, ingest or edge
    // Where its events come from: "translator", or on an edge "NATS stream <stream>".
    const std::string& source() const { return source_; }
    void set_ws_address(std::string a) {
        std::lock_guard lock(mu_);
        ws_ = std::move(a);
    }
    void set_metrics_address(std::string a) {
        std::lock_guard lock(mu_);
        metrics_ = std::move(a);
    }
    std::string ws_address() const {  // the subscriber listener
        std::lock_guard lock(mu_);
        return ws_;
    }
    std::string metrics_address() const {  // the metrics listener, which serves the page
        std::lock_guard lock(mu_);
        return metrics_;
    }

private:
    const std::string role_;
    const std::string source_;
    mutable std::mutex mu_;
    std::string ws_;
    std::string metrics_;
};

// 200 with the page ("text/html; charset=utf-8") for GET and HEAD (the serving layer drops
// the body of a HEAD answer); 405 with "Allow: GET,HEAD" for any other method.
http::Response response(const http::Request& request);

// /status.json: {"node":{...},"now_ms":...,"history":<StatusHistory::json>}, with the node's
// role, source, listeners, version and uptime, the server's clock (Unix milliseconds) so that the
// page can tell ages without trusting the browser's, and the last five minutes of samples.
// GET and HEAD; 405 for other methods.
http::Response data_response(const http::Request& request, const Node& node, const StatusHistory& history);

}  // namespace vantrel::status_page
