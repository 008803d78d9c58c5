// UpgradeReader: the server's answer to our upgrade request, read from bytes fed as they
// arrive, for a blocking client and an event loop alike.
//
// What a caller must know:
// - feed() takes the response split anywhere; it answers NeedMore until the outcome is known.
//   Every other outcome is final: the reader is not fed after it.
// - Upgraded::rest holds the bytes that came after the head in the same reads. They are the
//   first WebSocket frames and belong to the frame reader. Upgraded::head is the checked 101,
//   for the headers a caller reads beyond the upgrade itself (Vantrel-Replay).
// - Any status but 101 is a refusal, complete when its Content-Length bytes are in or, without
//   Content-Length, when the stream ends. The body kept is cut at max_refusal_body.
// - When the stream ends, or the caller stops waiting, finish() gives the outcome: a refusal
//   with the body that arrived, or the error that the handshake did not complete.
// - Error texts are whole sentences, printed as they are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "tools/wsclient/handshake.hpp"

namespace vantrel::wsclient {

// The largest refusal body kept: refusals are one line of text.
constexpr std::size_t max_refusal_body = 64 * 1024;

struct NeedMore {};

struct Upgraded {
    std::string rest;   // bytes after the head: the first frames, if any
    ResponseHead head;  // the 101 response
};

struct Refused {
    ResponseHead head;
    std::string body;
};

using UpgradeOutcome = std::variant<NeedMore, Upgraded, Refused, Error>;

class UpgradeReader {
public:
    // `key` is the Sec-WebSocket-Key the request was sent with.
    explicit UpgradeReader(std::string key) : key_(std::move(key)) {}

    UpgradeOutcome feed(std::string_view bytes);
    UpgradeOutcome finish();

private:
    std::size_t refusal_body_limit() const;  // the refusal's Content-Length, at most max_refusal_body
    UpgradeOutcome take_refusal();

    std::string key_;
    std::string received_;     // the head so far; once a refusal's head is read, its body
    std::size_t scanned_ = 0;  // head bytes already searched for the empty line
    std::optional<ResponseHead> refusal_;
};

}  // namespace vantrel::wsclient
