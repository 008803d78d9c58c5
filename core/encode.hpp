// encode_event_json: the exact compact JSON text of an Event.
//
// Members in declared order, absent optionals left out, no whitespace. Strings escape only
// `"`, `\` and the bytes 0x00-0x1F; everything else (the slash, 0x7F, non-ASCII) is copied.
// Floats inside `record` are written in their shortest round-trip form: positional for
// decimal exponents -5..15 (1.0, 0.00001, 1000000000000000.0), scientific otherwise
// (1e+16, 1e-6); not-finite values as null. The encoder keeps no state and never fails.
#pragma once

#include <string>
#include <string_view>

#include "core/event.hpp"

namespace vantrel::core {

// Returns the JSON text of `event`; cannot fail.
std::string encode_event_json(const Event& event);

// Appends the JSON text of `event` to `out` (for callers that frame it in place).
void append_event_json(std::string& out, const Event& event);

// Appends one JSON value as written inside `record` (sorted keys, shortest floats).
void append_json_value(std::string& out, const JsonValue& value);

// Appends `text` as a JSON string literal, quotes included, with the escapes above.
void append_json_string(std::string& out, std::string_view text);

// Appends a float as written inside `record`.
void append_json_double(std::string& out, double value);

}  // namespace vantrel::core
