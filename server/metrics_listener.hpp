// The metrics task: the metrics listener (`server.metrics.bind`) with /metrics, the status page
// and its data (/status, /status.json), and the probes (/livez, /readyz); and the sampler of
// the page's five minutes, on the same loop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/http.hpp"
#include "server/status_page.hpp"

namespace vantrel {

class Runtime;

struct MetricsListener {
    std::string bind;
    std::shared_ptr<status_page::Node> node;  // told the address the listener bound
    std::shared_ptr<const http::Health> health;
};

// Runs until the process ends; returns only the bind error.
boost::asio::awaitable<std::optional<Error>> run_metrics_listener(Runtime& runtime, MetricsListener listener);

}  // namespace vantrel
