// Dictionary compression of outgoing messages: one complete zstd frame per message, level 3,
// dictionary ID written, no checksum, no content size.
//
// The dictionary is compiled into the program (or left out by a build option). It is
// prepared once per process (a ZSTD_CDict) and every thread keeps one reusable compression
// context, so a message costs the compression itself and nothing more. Frames do not depend
// on each other: each decompresses alone, given the dictionary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel {

// The dictionary's bytes, or nothing in a build made without it. Initialised once.
std::optional<std::string_view> compression_dictionary();

// Appends one zstd frame holding `input` to `out`. On failure `out` is left as it was and
// the error carries the library's name for what went wrong.
Result<Ok> compress_append(std::string& out, std::string_view input);

// One frame holding `json`, in a buffer of its own.
Result<std::string> compress_message(std::string_view json);

inline constexpr std::string_view kNoDictionaryMessage =
    "zstd dictionary not vendored \xe2\x80\x94 compress=true unavailable";

}  // namespace vantrel
