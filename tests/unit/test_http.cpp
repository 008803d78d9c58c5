// The subscriber listener's HTTP pieces: the /subscribe handshake checks in their order,
// the accept key, the fixed response shapes, and binding a listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <mutex>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.hpp"
#include "server/metrics.hpp"
#include "server/runtime.hpp"
#include "server/subscribers/ws_server.hpp"

namespace {

namespace bhttp = boost::beast::http;
using vantrel::check_websocket_handshake;
using vantrel::http::Request;
using vantrel::http::Response;

// The content type every text response must carry. expect_text compares against it exactly, so a
// change in its spelling fails every text case.
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// One header to set on a request. The value is a view, so its storage must outlive the request
// built from it; every value shown here is a string literal.
struct Header {
    bhttp::field name;
    std::string_view value;
};

// The four headers of an accepted handshake. valid_but derives every other header case from this
// list, so changing one entry shifts all of them.
const std::vector<Header> kValid = {
    {bhttp::field::connection, "Upgrade"},
    {bhttp::field::upgrade, "websocket"},
    {bhttp::field::sec_websocket_version, "13"},
    {bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
};

// The valid handshake with some headers replaced (a value) or removed (no value).
std::vector<Header> valid_but(std::vector<std::pair<bhttp::field, std::optional<std::string_view>>> changes) {
    // The output keeps kValid's order and only replaces or drops entries. A change that names a
    // field absent from kValid has no effect.
    std::vector<Header> out;
    for (const auto& h : kValid) {
        bool removed = false;
        Header copy = h;
        // If changes names the same field twice, the last value wins. Any nullopt among them
        // removes the header whatever its position, since removed is never reset.
        for (const auto& [name, value] : changes)
            if (name == h.name) {
                if (value) copy.value = *value;
                else removed = true;
            }
        if (!removed) out.push_back(copy);
    }
    return out;
}

// Checks the status, the exact content type, the body, and a Content-Length equal to the body's
// byte count; for example, "ok" needs "2".
void expect_text(const Response& res, unsigned status, std::string_view body) {
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res[bhttp::field::content_type], kPlainText);
    EXPECT_EQ(res.body(), body);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(body.size()));
}

// The table fixes the order of checks: method, then Connection, then Upgrade, then version, then
// key, then HTTP version. A case with several faults expects only the earliest one; for example,
// "upgrade h2c, bad version, no key" must name Upgrade alone. A status of 0 means
// check_websocket_handshake returned no refusal.
TEST(WebSocketHandshake, RefusesFirstFailedCheck) {
    constexpr std::string_view kMethod = "Request method must be `GET`";
    constexpr std::string_view kConnection = "Connection header did not include 'upgrade'";
    constexpr std::string_view kUpgrade = "`Upgrade` header did not include 'websocket'";
    constexpr std::string_view kVersion = "`Sec-WebSocket-Version` header did not include '13'";
    constexpr std::string_view kKey = "`Sec-WebSocket-Key` header missing";
    constexpr std::string_view kNotUpgradable =
        "WebSocket request couldn't be upgraded since no upgrade state was present";
    using F = bhttp::field;

    struct Case {
        const char* name;
        bhttp::verb method;
        unsigned version;
        std::vector<Header> headers;
        unsigned status;  // 0: accepted
        std::string_view body;
    };
    // The accepted rows show three rules. Connection matches a case-insensitive token inside a
    // list. Upgrade is case-insensitive but must be the sole value, and version 13 must also stand
    // alone. An empty key still counts as present. HTTP/1.0 with otherwise valid headers is the
    // only 426.
    const Case cases[] = {
        {"valid", bhttp::verb::get, 11, kValid, 0, ""},
        {"connection among others", bhttp::verb::get, 11,
         valid_but({{F::connection, "keep-alive, Upgrade"}}), 0, ""},
        {"connection upper case", bhttp::verb::get, 11, valid_but({{F::connection, "UPGRADE"}}), 0, ""},
        {"upgrade mixed case", bhttp::verb::get, 11, valid_but({{F::upgrade, "WebSocket"}}), 0, ""},
        {"empty key is a key", bhttp::verb::get, 11, valid_but({{F::sec_websocket_key, ""}}), 0, ""},

        {"HEAD", bhttp::verb::head, 11, kValid, 405, kMethod},
        {"POST, nothing else right either", bhttp::verb::post, 10, {}, 405, kMethod},
        {"plain GET", bhttp::verb::get, 11, {}, 400, kConnection},
        {"plain GET over HTTP/1.0", bhttp::verb::get, 10, {}, 400, kConnection},
        {"connection keep-alive", bhttp::verb::get, 11, valid_but({{F::connection, "keep-alive"}}), 400,
         kConnection},
        {"no connection, no upgrade", bhttp::verb::get, 11,
         valid_but({{F::connection, std::nullopt}, {F::upgrade, std::nullopt}}), 400, kConnection},
        {"no upgrade", bhttp::verb::get, 11, valid_but({{F::upgrade, std::nullopt}}), 400, kUpgrade},
        {"upgrade list", bhttp::verb::get, 11, valid_but({{F::upgrade, "websocket, h2c"}}), 400, kUpgrade},
        {"upgrade h2c, bad version, no key", bhttp::verb::get, 11,
         valid_but({{F::upgrade, "h2c"}, {F::sec_websocket_version, "8"}, {F::sec_websocket_key, std::nullopt}}),
         400, kUpgrade},
        {"no version", bhttp::verb::get, 11, valid_but({{F::sec_websocket_version, std::nullopt}}), 400,
         kVersion},
        {"version 8", bhttp::verb::get, 11, valid_but({{F::sec_websocket_version, "8"}}), 400, kVersion},
        {"version 13 among others", bhttp::verb::get, 11, valid_but({{F::sec_websocket_version, "8, 13"}}),
         400, kVersion},
        {"bad version, no key, HTTP/1.0", bhttp::verb::get, 10,
         valid_but({{F::sec_websocket_version, "12"}, {F::sec_websocket_key, std::nullopt}}), 400, kVersion},
        {"no key", bhttp::verb::get, 11, valid_but({{F::sec_websocket_key, std::nullopt}}), 400, kKey},
        {"no key, HTTP/1.0", bhttp::verb::get, 10, valid_but({{F::sec_websocket_key, std::nullopt}}), 400,
         kKey},
        {"HTTP/1.0", bhttp::verb::get, 10, kValid, 426, kNotUpgradable},
    };
    // Every case uses the same target with a query string, so only the method, HTTP version and
    // headers vary between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Beast encodes the HTTP version as 11 for HTTP/1.1 and 10 for HTTP/1.0.
        Request req{c.method, "/subscribe?cursor=abc", c.version};
        for (const auto& h : c.headers) req.set(h.name, h.value);
        const auto refusal = check_websocket_handshake(req);
        if (c.status == 0) {
            // The streamed message, and so the dereference, is evaluated only when a refusal came
            // back. An accepted request therefore never touches an empty optional.
            EXPECT_FALSE(refusal) << refusal->body();
            continue;
        }
        // ASSERT ends this case on a missing refusal, so expect_text never dereferences an empty
        // optional.
        ASSERT_TRUE(refusal);
        expect_text(*refusal, c.status, c.body);
    }
}

// Compares websocket_accept_key against fixed outputs for a sample key and for an empty key. The
// empty key matters because the handshake accepts an empty key as present.
TEST(WebSocketHandshake, AcceptKey) {
    EXPECT_EQ(vantrel::websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(vantrel::websocket_accept_key(""), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=");
}

// text_response must set both type and length, including for an empty body. empty_response and
// method_not_allowed carry no body, a Content-Length of "0" and no Content-Type. Only the 405 adds
// an Allow of "GET,HEAD".
TEST(HttpResponses, FixedShapes) {
    expect_text(vantrel::http::text_response(503, "at subscriber capacity"), 503, "at subscriber capacity");
    expect_text(vantrel::http::text_response(200, ""), 200, "");

    // The braced list holds copies of both responses, so one loop checks the shape they share.
    for (const Response& res : {vantrel::http::empty_response(404), vantrel::http::method_not_allowed()}) {
        SCOPED_TRACE(res.result_int());
        EXPECT_TRUE(res.body().empty());
        EXPECT_EQ(res[bhttp::field::content_length], "0");
        EXPECT_EQ(res.find(bhttp::field::content_type), res.end());
    }
    const Response not_allowed = vantrel::http::method_not_allowed();
    EXPECT_EQ(not_allowed.result_int(), 405u);
    EXPECT_EQ(not_allowed[bhttp::field::allow], "GET,HEAD");
    const Response not_found = vantrel::http::empty_response(404);
    EXPECT_EQ(not_found.result_int(), 404u);
    EXPECT_EQ(not_found.find(bhttp::field::allow), not_found.end());
}

// Health is ok only when the translator_connected gauge is exactly 1. A gauge of 0, 2 or -1
// answers 503, so an over-counted gauge also reads as disconnected.
TEST(HttpResponses, HealthFollowsTranslatorGauge) {
    struct Case {
        std::int64_t gauge;
        unsigned status;
        std::string_view body;
    };
    const Case cases[] = {
        {0, 503, "translator disconnected"},
        {1, 200, "ok"},
        {2, 503, "translator disconnected"},
        {-1, 503, "translator disconnected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gauge);
        // The gauge is process-wide, so each case sets it first. Later tests set their own value
        // instead of relying on the one left here.
        vantrel::metrics::translator_connected().set(c.gauge);
        expect_text(vantrel::http::health_response(vantrel::http::Health{}), c.status, c.body);
    }
}

// The body must start with render_metrics output verbatim, followed by a build_info family, then
// process series such as process_open_fds. The gauge is set to 1 so its rendered line can be
// searched for.
TEST(HttpResponses, MetricsIsTheExpositionThenTheProcessSeries) {
    vantrel::metrics::translator_connected().set(1);
    const Response res = vantrel::http::metrics_response();
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain; version=0.0.4");
    // The server's own families first, exactly as rendered, then the build and process series.
    const std::string own = vantrel::metrics::render_metrics();
    // ASSERT guarantees the body is at least as long as own, so the substr calls below stay in
    // range.
    ASSERT_EQ(res.body().substr(0, own.size()), own);
    EXPECT_NE(own.find("\nvantrel_server_translator_connected 1\n"), std::string::npos);
    EXPECT_TRUE(res.body().substr(own.size()).starts_with("# HELP vantrel_server_build_info "));
    EXPECT_NE(res.body().find("\nprocess_open_fds "), std::string::npos);
}

// Binds on a private io_context and expects an error result. A null message only checks that
// binding failed; otherwise the error text must match exactly. On an unexpected success it reports
// the bound port and returns before calling error().
void expect_bind_refused(std::string_view bind, const char* message) {
    SCOPED_TRACE(bind);
    boost::asio::io_context io;
    auto r = vantrel::http::bind_listener(io.get_executor(), std::string(bind));
    if (r) {
        ADD_FAILURE() << "bound to port " << r->local_endpoint().port();
        return;
    }
    if (message) {
        EXPECT_EQ(r.error().message(), message);
    }
}

// An address with no port part, the empty string included, yields the fixed "invalid socket
// address". An empty, negative, hex or unknown-service port must also fail.
TEST(BindListener, RefusesMalformedAddresses) {
    expect_bind_refused("", "invalid socket address");
    expect_bind_refused("127.0.0.1", "invalid socket address");
    expect_bind_refused("localhost", "invalid socket address");
    // The text of these errors comes from the resolver; that they fail is what matters.
    for (auto bind : {"127.0.0.1:", "127.0.0.1:-1", "127.0.0.1:0x50", "127.0.0.1:no-such-service"})
        expect_bind_refused(bind, nullptr);
}

// A port outside 0..65535 is a malformed address, not another port: 65536 would otherwise
// listen on a random ephemeral port and 99999 on 34463.
TEST(BindListener, RefusesPortOutOfRange) {
    // 4294967376 is 2^32 + 80, so a parser that wraps at 32 bits would see port 80. All three
    // addresses must fail instead.
    for (auto bind : {"127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:4294967376"})
        expect_bind_refused(bind, nullptr);
}

// Port 0 asks the system for a free port, and each bind must come back open on loopback with a
// nonzero port. localhost may yield either address family, so both renderings are accepted.
TEST(BindListener, BindsLoopbackAndReportsAddressInUse) {
    boost::asio::io_context io;
    for (const char* bind : {"127.0.0.1:0", "localhost:0"}) {
        SCOPED_TRACE(bind);
        auto r = vantrel::http::bind_listener(io.get_executor(), bind);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->is_open());
        EXPECT_NE(r->local_endpoint().port(), 0);
        EXPECT_TRUE(r->local_endpoint().address().is_loopback());
        // What the "listening" lines log: the port the system chose, not the 0 asked for.
        const std::string port = std::to_string(r->local_endpoint().port());
        const std::string local = vantrel::http::local_address(*r);
        EXPECT_TRUE(local == "127.0.0.1:" + port || local == "[::1]:" + port) << local;
    }
    // An IPv6 address is bracketed, so that the port after the last colon stays readable.
    if (auto v6 = vantrel::http::bind_listener(io.get_executor(), "[::1]:0"); v6) {
        EXPECT_EQ(vantrel::http::local_address(*v6), "[::1]:" + std::to_string(v6->local_endpoint().port()));
    }

    // first stays alive until the test ends and holds its port, so a second bind to that exact
    // address must fail.
    auto first = vantrel::http::bind_listener(io.get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(first) << first.error().message();
    const std::string taken = "127.0.0.1:" + std::to_string(first->local_endpoint().port());
    auto second = vantrel::http::bind_listener(io.get_executor(), taken);
    ASSERT_FALSE(second);
    // The error text is compared exactly, OS error suffix included.
    EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
}

// probe_response answers only /livez and /readyz. /livez is 200 "ok" whatever the drain and
// translator state. /readyz reports "draining" once drain() was called, whatever the gauge;
// otherwise it follows the gauge. GET and HEAD are answered, and other methods get an empty 405
// with Allow.
TEST(HttpResponses, ProbesLivenessAndReadiness) {
    struct Case {
        bool draining;
        std::int64_t translator;
        std::string_view path;
        bhttp::verb method;
        unsigned status;
        std::string_view body;  // for 405: empty, with Allow
    };
    const Case cases[] = {
        {false, 1, "/livez", bhttp::verb::get, 200, "ok"},
        {false, 0, "/livez", bhttp::verb::get, 200, "ok"},
        {false, 1, "/readyz", bhttp::verb::get, 200, "ok"},
        {false, 1, "/readyz", bhttp::verb::head, 200, "ok"},
        {false, 0, "/readyz", bhttp::verb::get, 503, "translator disconnected"},
        {false, 1, "/livez", bhttp::verb::post, 405, ""},
        {false, 1, "/readyz", bhttp::verb::delete_, 405, ""},
        {true, 1, "/livez", bhttp::verb::get, 200, "ok"},
        {true, 0, "/livez", bhttp::verb::head, 200, "ok"},
        {true, 1, "/readyz", bhttp::verb::get, 503, "draining"},
        {true, 0, "/readyz", bhttp::verb::get, 503, "draining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.path << " " << bhttp::to_string(c.method) << " draining=" << c.draining
                                          << " translator=" << c.translator);
        // Each case gets a fresh Health, so a drain in one row never carries into the next. The
        // gauge, by contrast, is shared and set again each time.
        vantrel::http::Health health;
        if (c.draining) health.drain();
        vantrel::metrics::translator_connected().set(c.translator);
        Request req{c.method, c.path, 11};
        const auto res = vantrel::http::probe_response(c.path, req, health);
        ASSERT_TRUE(res);
        // The 405 rows are checked by hand because expect_text requires a Content-Type, which the
        // 405 response lacks.
        if (c.status == 405) {
            EXPECT_EQ(res->result_int(), 405u);
            EXPECT_EQ((*res)[bhttp::field::allow], "GET,HEAD");
            EXPECT_TRUE(res->body().empty());
        } else {
            expect_text(*res, c.status, c.body);
        }
        // /readyz is /health under another name.
        if (c.path == "/readyz" && c.status != 405) {
            const Response answer = vantrel::http::health_response(health);
            EXPECT_EQ(answer.result_int(), res->result_int());
            EXPECT_EQ(answer.body(), res->body());
        }
    }
    // Other paths are not probes, whatever their likeness.
    for (std::string_view path : {"/health", "/livez/", "/readyz/x", "/live", "/"}) {
        SCOPED_TRACE(path);
        Request req{bhttp::verb::get, path, 11};
        EXPECT_FALSE(vantrel::http::probe_response(path, req, vantrel::http::Health{}));
    }
}

}  // namespace

namespace {

// Connections that arrive one at a time are spread over the loops in turn: a loop is chosen
// for each connection accepted, not for each attempt that found the backlog empty.
TEST(Serve, SpreadsConnectionsOverTheLoopsInTurn) {
    namespace asio = boost::asio;
    // Two loops run here. The acceptor is bound on loop 0's executor and serve runs there, while
    // the handler records the loop index given to each client.
    vantrel::Runtime runtime(2);
    runtime.start();
    auto acceptor = vantrel::http::bind_listener(runtime.loop(0).get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    const auto port = acceptor->local_endpoint().port();
    // The handler may run on either loop's thread, so mu guards the pushes into loops.
    std::mutex mu;
    std::vector<std::size_t> loops;
    asio::co_spawn(
        runtime.loop(0),
        vantrel::http::serve(std::move(*acceptor), runtime,
                             [&](Request&, boost::beast::tcp_stream&, const vantrel::http::Client& client)
                                 -> asio::awaitable<std::optional<Response>> {
                                 {
                                     std::lock_guard lock(mu);
                                     loops.push_back(client.loop_index);
                                 }
                                 co_return vantrel::http::text_response(200, "ok");
                             },
                             "test"),
        asio::detached);
    // Each client uses its own io_context and blocking calls, separate from the runtime's loops.
    // Waiting for each reply means only one connection is pending at a time.
    for (int i = 0; i < 6; ++i) {
        // One request at a time, each answered before the next connection is made.
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        // Connection: close lets the server end the connection after its reply, so the read below
        // runs to end of stream.
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(req));
        std::string got;
        boost::system::error_code ec;
        // The read stops at end of stream with an error code. Passing ec keeps that expected error
        // from throwing.
        asio::read(s, asio::dynamic_buffer(got), ec);
        ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
    }
    runtime.stop();
    // Each push happened before its reply was read, so all six entries are present here. They must
    // alternate 0, 1 per accepted connection, starting at loop 0.
    EXPECT_EQ(loops, (std::vector<std::size_t>{0, 1, 0, 1, 0, 1}));
}

}  // namespace
