// decode_event: the strict decoder of one frame body into an Event.
//
// The body is one JSON value (object or array form of Event), optionally surrounded by JSON
// whitespace. Every failure carries the line and column at which decoding stopped; the
// display text is "<what> at line L column C".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/event.hpp"

namespace vantrel::core {

struct DecodeError {
    std::string what;    // e.g. "missing field `did`"
    std::size_t line;    // from 1
    std::size_t column;  // 1-based byte in its line; 0 before the first byte of a line
    std::string message() const;  // "<what> at line <line> column <column>"
};

Result<Event, DecodeError> decode_event(std::string_view body);

}  // namespace vantrel::core
