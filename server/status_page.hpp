// The status page of the metrics listener: /status, one self-contained HTML document
// (status_page.html, compiled in) that reads /status.json once when it opens, then polls
// /metrics on the same origin once a second and charts the last five minutes.
#pragma once

#include <string>

#include "server/http.hpp"
#include "server/status_history.hpp"

namespace vantrel::status_page {

// Which node this is, as the page's header shows it.
struct Node {
    std::string role;          // single, ingest or edge
    std::string ws_bind;       // the subscriber listener
    std::string metrics_bind;  // the metrics listener, which serves the page
};

// 200 with the page ("text/html; charset=utf-8") for GET and HEAD (the serving layer drops
// the body of a HEAD answer); 405 with "Allow: GET,HEAD" for any other method.
http::Response response(const http::Request& request);

// /status.json: {"node":{...},"now_ms":...,"history":<StatusHistory::json>}, with the node's
// role, listeners, version and uptime, the server's clock (Unix milliseconds) so that the
// page can tell ages without trusting the browser's, and the last five minutes of samples.
// GET and HEAD; 405 for other methods.
http::Response data_response(const http::Request& request, const Node& node, const StatusHistory& history);

}  // namespace vantrel::status_page
