// The page is written by hand and kept small: plain DOM, inline SVG, no outside resources,
// so that it works wherever the metrics listener can be reached, without network access.
#include "core/escape.hpp"
#include "server/status_page.hpp"

#include <chrono>
#include <iterator>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "server/process_metrics.hpp"

// The page's bytes, made from status_page.html at build time (cmake/EmbedFile.cmake).
extern "C" const unsigned char vantrel_status_page_html[];
// The array has no stated size, so its length is a separate symbol, and the body is copied by that
// count rather than up to a terminator.
extern "C" const std::size_t vantrel_status_page_html_size;

namespace vantrel::status_page {
namespace {

namespace bhttp = boost::beast::http;

}  // namespace

http::Response response(const http::Request& request) {
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
        return http::method_not_allowed();
    // 11 is HTTP/1.1; no-store makes each visit fetch the page from the server instead of a cached
    // copy.
    http::Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.body().assign(reinterpret_cast<const char*>(vantrel_status_page_html), vantrel_status_page_html_size);
    // Sets Content-Length from the body, also for HEAD, whose body the serving layer drops.
    res.prepare_payload();
    return res;
}

http::Response data_response(const http::Request& request, const Node& node, const StatusHistory& history) {
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
        return http::method_not_allowed();
    // Wall-clock Unix milliseconds, unlike the steady clock of the history's ages; the page
    // combines the two to place samples in time.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::string body = "{\"node\":{\"role\":";
    core::append_json_text(body, node.role());
    body += ",\"source\":";
    core::append_json_text(body, node.source());
    body += ",\"ws_bind\":";
    core::append_json_text(body, node.ws_address());
    body += ",\"metrics_bind\":";
    core::append_json_text(body, node.metrics_address());
    // In fmt "}}" is a literal brace, so the one after uptime_ms closes "node"; for example, an
    // uptime of 12.3456 s truncates to 12345.
    fmt::format_to(std::back_inserter(body), ",\"version\":\"{}\",\"uptime_ms\":{}}},\"now_ms\":{},\"history\":",
                   VANTREL_VERSION, static_cast<std::int64_t>(process_metrics::uptime_seconds() * 1000), now_ms);
    // The history takes its own lock and measures each age_ms from this steady-clock instant.
    body += history.json(StatusHistory::Clock::now());
    body += '}';
    http::Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

}  // namespace vantrel::status_page
