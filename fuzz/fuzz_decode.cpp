// Fuzzes decode_event with arbitrary bodies.
//
// Every body must either decode or yield an error whose position lies inside the body; and
// whatever decodes must survive the trip through the encoder: decode(encode(e)) == e, and
// encoding that again gives the same bytes (which also pins floats to the bit, -0.0 included).
// The one form the trip does not keep is a signed integer 0 in a record (written "-0"): it is
// sent as 0 and reads back unsigned, so e is compared with such zeros made unsigned.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/decode.hpp"
#include "core/encode.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
    std::fprintf(stderr, "%s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(), int(b.size()),
                 b.data());
    std::abort();
}

void make_zeros_unsigned(vantrel::core::JsonValue& v) {
    using vantrel::core::JsonValue;
    if (const auto* i = std::get_if<std::int64_t>(&v.v); i && *i == 0) v.v = std::uint64_t(0);
    if (auto* array = std::get_if<JsonValue::Array>(&v.v))
        for (auto& element : *array) make_zeros_unsigned(element);
    if (auto* object = std::get_if<JsonValue::Object>(&v.v))
        for (auto& member : *object) make_zeros_unsigned(member.second);
}

void check_position(std::string_view body, const vantrel::core::DecodeError& e) {
    std::size_t lines = 1;
    for (char c : body) lines += c == '\n';
    const std::size_t last_line = body.size() - (body.rfind('\n') == std::string_view::npos
                                                     ? 0
                                                     : body.rfind('\n') + 1);
    const bool ok = e.line >= 1 && e.line <= lines && e.column <= body.size() &&
                    (e.line < lines || e.column <= last_line) && !e.what.empty();
    if (!ok) fail("error position outside the body", e.message(), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto decoded = vantrel::core::decode_event(body);
    if (!decoded) {
        check_position(body, decoded.error());
        return 0;
    }
    const std::string json = vantrel::core::encode_event_json(*decoded);
    auto again = vantrel::core::decode_event(json);
    if (!again) fail("encoded text does not decode", json, again.error().message());
    if (decoded->commit && decoded->commit->record) make_zeros_unsigned(*decoded->commit->record);
    if (!(*again == *decoded)) fail("decode(encode(e)) != e", json, body);
    const std::string json2 = vantrel::core::encode_event_json(*again);
    if (json2 != json) fail("encode is not stable", json, json2);
    return 0;
}
