/*
 * Implements the client side of the WebSocket opening handshake. A random 16-byte key is
 * base64-encoded and sent in a GET upgrade request. The expected answer is the base64 of the SHA-1
 * digest of that key followed by a fixed string; both SHA-1 and base64 are computed here over
 * plain byte arrays. Once find_head_end has located the blank line, parse_response_head splits the
 * response head strictly into a status and headers. check_upgrade then requires status 101 over
 * HTTP/1.1, the upgrade and connection headers, exactly one matching accept value, and no
 * extension, subprotocol or body.
 */
#include "tools/wsclient/handshake.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

namespace vantrel::wsclient {
namespace {

// Rotates left. The calls here pass only 1, 5 or 30, so the right shift by 32 - n stays within
// range.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into the five-word state. The 16 big-endian input words are extended to
// 80, then 80 rounds run in four groups of 20, each group with its own function and constant. The
// final working values are added to the state.
void sha1_block(std::uint32_t state[5], const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    }
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// Lowers ASCII letters only, without any locale, which is enough for header names and tokens.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Accepts visible ASCII except the separator characters listed, which is the set allowed in header
// names.
bool is_token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// True when the comma-separated list `value` holds `token` (any case).
bool list_has_token(std::string_view value, std::string_view token) {
    // Each comma-separated element is trimmed and then compared. For example, 'keep-alive,
    // Upgrade' matches 'upgrade' on its second element.
    while (true) {
        const auto comma = value.find(',');
        if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left >= 64) {
        sha1_block(state, p);
        p += 64;
        left -= 64;
    }
    // The last block(s): the rest, 0x80, zeros, and the bit length big-endian.
    std::uint8_t tail[128] = {};
    // The block loop leaves fewer than 64 bytes, so the rest always fits in the first half of
    // tail.
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    // The rest, the 0x80 byte and the 8-byte length take left + 9 bytes. A rest of up to 55 bytes
    // fits in one block; 56 to 63 bytes spill into a second block.
    const std::size_t tail_size = left + 1 + 8 <= 64 ? 64 : 128;
    // The length in bits: a 3-byte message gives 24, stored in the last byte of the tail.
    const std::uint64_t bits = std::uint64_t{data.size()} * 8;
    // Written from the last byte backwards, lowest byte last, which makes the length big-endian.
    for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    sha1_block(state, tail);
    if (tail_size == 128) sha1_block(state, tail + 64);

    std::array<std::uint8_t, 20> out;
    // Each state word is written out big-endian, which gives the 20-byte digest.
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
    }
    return out;
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every started group of 3 bytes becomes 4 characters, so 16 bytes reserve 24 and 20 bytes
    // reserve 28.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // A remainder of 1 byte gives 2 characters plus '==', and a remainder of 2 gives 3 characters
    // plus '='. So the 16-byte nonce ends in '==' and the 20-byte digest in one '='.
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string make_websocket_key() {
    std::uint8_t nonce[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so it is called until all 16 bytes are filled;
    // EINTR simply retries.
    while (got < sizeof nonce) {
        const ssize_t n = ::getrandom(nonce + got, sizeof nonce - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel randomness: the key only has to differ between connections.
            std::random_device rd;
            // The fallback fills all 16 bytes at once and sets got so the loop ends.
            for (auto& b : nonce) b = static_cast<std::uint8_t>(rd());
            got = sizeof nonce;
        }
    }
    return base64_encode(nonce, sizeof nonce);
}

std::string websocket_accept(std::string_view key) {
    std::string text(key);
    // The accept value is computed over the key text followed by this fixed string, digested and
    // base64-encoded, so its 20 bytes become 28 characters.
    text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = sha1(text);
    return base64_encode(digest.data(), digest.size());
}

std::string build_upgrade_request(std::string_view host_header, std::string_view target,
                                  std::string_view key, std::string_view user_agent) {
    std::string out;
    out.reserve(200 + target.size());
    out += "GET ";
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += host_header;
    out += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    out += key;
    out += "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: ";
    out += user_agent;
    out += "\r\n\r\n";
    return out;
}

std::optional<std::size_t> find_head_end(std::string_view data) {
    // The returned offset lies just past the blank line, so the head is everything before it and
    // later bytes belong to what follows the head.
    const auto at = data.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

// Returns the first header whose name matches without regard to case; later duplicates are not
// seen.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

Result<ResponseHead> parse_response_head(std::string_view head) {
    // Cutting the final CRLF leaves every line, the status line included, ending in exactly one
    // CRLF. The header loop then ends with rest empty.
    if (head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") head.remove_suffix(2);
    ResponseHead out;

    auto line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) return Error("response head is not terminated by CRLF");
    const std::string_view status_line = head.substr(0, line_end);
    out.status_line = std::string(status_line);
    // HTTP/1.x SP 3DIGIT SP reason (the reason may be empty)
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
        (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        return Error("malformed status line: '" + out.status_line + "'");
    }
    // Builds the code from bytes 9 to 11: '101' gives 1, then 10, then 101.
    for (int i = 9; i < 12; ++i) {
        if (status_line[i] < '0' || status_line[i] > '9') {
            return Error("malformed status line: '" + out.status_line + "'");
        }
        out.status = out.status * 10 + (status_line[i] - '0');
    }
    // Three digits below 100, such as '099', are refused.
    if (out.status < 100) return Error("malformed status line: '" + out.status_line + "'");

    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
        line_end = rest.find("\r\n");
        if (line_end == std::string_view::npos) return Error("response head is not terminated by CRLF");
        const std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(line_end + 2);
        // An empty line can only come from a blank line inside the head. Parsing stops there, and
        // the check after the loop rejects whatever follows it.
        if (line.empty()) break;
        // A line starting with whitespace would continue the previous header's value; such folding
        // is refused, not joined.
        if (line.front() == ' ' || line.front() == '\t') {
            return Error("folded header line in response");
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return Error("malformed header line: '" + std::string(line) + "'");
        }
        const std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char)) {
            return Error("malformed header name: '" + std::string(name) + "'");
        }
        const std::string_view value = trim_ows(line.substr(colon + 1));
        // Only CR, LF and NUL are rejected in values; other bytes are kept as they are.
        for (const char c : value) {
            if (c == '\r' || c == '\n' || c == '\0') return Error("control character in header value");
        }
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    if (!rest.empty()) return Error("data after the end of the response head");

    // Each Content-Length must be decimal digits only and fit in 64 bits, and repeats must agree:
    // '0' twice gives 0, while '0' and '5' fail.
    bool seen_length = false;
    for (const auto& [name, value] : out.headers) {
        if (!iequals(name, "content-length")) continue;
        std::uint64_t n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) {
            return Error("bad Content-Length: '" + value + "'");
        }
        if (seen_length && out.content_length != n) return Error("conflicting Content-Length headers");
        seen_length = true;
        out.content_length = n;
    }
    return out;
}

Result<Ok> check_upgrade(const ResponseHead& response, std::string_view key) {
    if (response.status != 101) return Error("server refused: " + response.status_line);
    // Compares the first 8 characters of the status line, so an HTTP/1.0 status line is refused
    // even with code 101.
    if (response.status_line.substr(0, 8) != "HTTP/1.1") {
        return Error("101 response is not HTTP/1.1: '" + response.status_line + "'");
    }
    const auto upgrade = response.header("upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket")) {
        return Error("101 response without 'Upgrade: websocket'");
    }
    const auto connection = response.header("connection");
    // Connection may list several tokens, so the list is searched for upgrade in any case.
    if (!connection || !list_has_token(*connection, "upgrade")) {
        return Error("101 response without 'Connection: upgrade'");
    }
    // The accept headers are counted here because header() returns only the first match, and a
    // second one must be refused.
    int accepts = 0;
    for (const auto& [name, value] : response.headers) {
        if (iequals(name, "sec-websocket-accept")) ++accepts;
    }
    if (accepts != 1) return Error("101 response must carry exactly one Sec-WebSocket-Accept");
    const std::string expected = websocket_accept(key);
    // The count above guarantees that this header exists. The comparison is exact, with case
    // significant.
    if (*response.header("sec-websocket-accept") != expected) {
        return Error("Sec-WebSocket-Accept '" + std::string(*response.header("sec-websocket-accept")) +
                     "' does not match the key (expected '" + expected + "')");
    }
    // The request offers no extensions or subprotocols, so any answer choosing one is refused.
    if (response.header("sec-websocket-extensions")) {
        return Error("server selected an extension that was not offered");
    }
    if (response.header("sec-websocket-protocol")) {
        return Error("server selected a subprotocol that was not offered");
    }
    // A missing Content-Length and an explicit 0 both pass.
    if (response.content_length && *response.content_length != 0) {
        return Error("101 response announces a body");
    }
    return Ok{};
}

}  // namespace vantrel::wsclient
