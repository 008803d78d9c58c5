// The client side of the WebSocket opening handshake: the upgrade request, and the strict
// check of the server's answer.
//
// What a caller must know:
// - The clients read the response with UpgradeReader (upgrade_reader.hpp), which puts the
//   pieces below together over bytes as they arrive.
// - The response head ends at the first empty line; find_head_end() tells where, so that the
//   bytes after it (the first frames, or a refusal's body) are not lost.
// - parse_response_head() only splits and checks the syntax; check_upgrade() decides whether
//   a 101 is a valid upgrade for the key we sent. A status other than 101 is a refusal, not a
//   syntax error: it comes with a body (content_length bytes, or up to EOF).
// - We offer no subprotocol and no extension, so a response that selects either is rejected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vantrel::wsclient {

// The SHA-1 digest of `data` (used only for Sec-WebSocket-Accept).
std::array<std::uint8_t, 20> sha1(std::string_view data);

// Standard base64 with padding.
std::string base64_encode(const std::uint8_t* data, std::size_t size);

// A Sec-WebSocket-Key: 16 random bytes in base64 (24 characters).
std::string make_websocket_key();

// The Sec-WebSocket-Accept the server must answer for `key`.
std::string websocket_accept(std::string_view key);

// The GET request that asks for the upgrade of `target` (path and query).
std::string build_upgrade_request(std::string_view host_header, std::string_view target,
                                  std::string_view key, std::string_view user_agent);

// Longest response head accepted: a refusal or a 101 is a few hundred bytes.
constexpr std::size_t max_response_head = 16 * 1024;

// Position just past the "\r\n\r\n" that ends the head, or nullopt while it is incomplete.
std::optional<std::size_t> find_head_end(std::string_view data);

struct ResponseHead {
    std::string status_line;  // "HTTP/1.1 101 Switching Protocols", without CRLF
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::optional<std::uint64_t> content_length;

    // The value of the only header named `name` (any case); nullopt when absent. A header that
    // occurs more than once yields its first value.
    std::optional<std::string_view> header(std::string_view name) const;
};

// Parses a complete head (as located by find_head_end, terminator included or not).
Result<ResponseHead> parse_response_head(std::string_view head);

// Checks that a 101 response completes the upgrade asked for with `key`.
Result<Ok> check_upgrade(const ResponseHead& response, std::string_view key);

}  // namespace vantrel::wsclient
