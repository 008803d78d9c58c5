/*
 * Reads the server's handshake response as it arrives: find_head_end locates the end of the head,
 * parse_response_head and check_upgrade judge it, and the bytes already received are either handed
 * on with a 101 or kept as a refusal's body. The refusal_ field is what switches feed() from
 * looking for the head to collecting a body.
 */
#include "tools/wsclient/upgrade_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vantrel::wsclient {

UpgradeOutcome UpgradeReader::feed(std::string_view bytes) {
    received_.append(bytes);
    if (!refusal_) {
        // The empty line may straddle two pieces: search again from 3 bytes before the new ones.
        const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
        const auto found = find_head_end(std::string_view(received_).substr(from));
        scanned_ = received_.size();
        const std::size_t head_end = found ? from + *found : received_.size();
        // This is tested before the head is found, so a head that never ends fails once it passes
        // the limit instead of growing without bound.
        if (head_end > max_response_head) {
            return Error("handshake response head larger than " + std::to_string(max_response_head) +
                         " bytes");
        }
        if (!found) return NeedMore{};

        auto head = parse_response_head(std::string_view(received_).substr(0, head_end));
        if (!head) return Error("bad handshake response: " + head.error().message());
        // After the head is erased, received_ holds only what followed it: the frames for an
        // upgrade, or the refusal's body.
        received_.erase(0, head_end);
        if (head->status != 101) {
            refusal_ = std::move(*head);
        } else if (auto ok = check_upgrade(*head, key_); !ok) {
            return Error("handshake failed: " + ok.error().message());
        } else {
            return Upgraded{std::move(received_), std::move(*head)};
        }
    }
    if (received_.size() < refusal_body_limit()) return NeedMore{};
    return take_refusal();
}

UpgradeOutcome UpgradeReader::finish() {
    if (!refusal_) return Error("the server closed the connection during the handshake");
    return take_refusal();
}

// Without Content-Length, feed() finishes the refusal once max_refusal_body bytes are in;
// otherwise finish() has to end it.
std::size_t UpgradeReader::refusal_body_limit() const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(refusal_->content_length.value_or(max_refusal_body), max_refusal_body));
}

UpgradeOutcome UpgradeReader::take_refusal() {
    // Bytes beyond the limit are dropped: with Content-Length 12 and 20 bytes received, the body
    // is the first 12.
    if (received_.size() > refusal_body_limit()) received_.resize(refusal_body_limit());
    return Refused{std::move(*refusal_), std::move(received_)};
}

}  // namespace vantrel::wsclient
