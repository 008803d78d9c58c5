// The status page of the metrics listener: one self-contained HTML document that polls
// /metrics on the same origin once a second and charts the last five minutes.
#pragma once

#include "server/http.hpp"

namespace vantrel::status_page {

// 200 with the page ("text/html; charset=utf-8") for GET and HEAD (the serving layer drops
// the body of a HEAD answer); 405 with "Allow: GET,HEAD" for any other method.
http::Response response(const http::Request& request);

}  // namespace vantrel::status_page
