#include "server/status_page.hpp"

#include <boost/beast/http.hpp>

namespace vantrel::status_page {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>vantrel-server status</title></head>
<body><h1>vantrel-server</h1></body></html>
)html";

}  // namespace

std::string_view html() { return kPage; }

http::Response response(const http::Request& request) {
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
        return http::method_not_allowed();
    http::Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/html; charset=utf-8");
    res.set(bhttp::field::cache_control, "no-store");
    res.body() = std::string(kPage);
    res.prepare_payload();
    return res;
}

}  // namespace vantrel::status_page
