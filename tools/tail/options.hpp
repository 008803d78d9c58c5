// The options protocol from vantrel-tail's side (--dids-file): the accounts file, the one
// options message the tail sends after the upgrade, and the acknowledgement it waits for.
//
// What a caller must know:
// - A dids file holds one account a line; white space around a line and blank lines are
//   ignored, and nothing else is changed (a comma is part of a value, as in the message). A
//   file without any account is an error: an options message without wantedDids would ask for
//   every account, the opposite of what a file of accounts means.
// - How many accounts the server takes is its business (max_wanted_dids, max_options_bytes):
//   it refuses more with a close frame, which the tail reports.
// - The acknowledgement is told from an event by its first member: the server writes
//   `{"kind":"options_ack",...`, and every event starts with `{"did":`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::tail {

// The accounts of a dids file, in file order.
Result<std::vector<std::string>> read_dids_file(const std::string& path);

// The options message naming these collections and accounts (an empty list: no such key).
std::string options_message(const std::vector<std::string>& collections, const std::vector<std::string>& dids);

// True when a text message is an acknowledgement rather than an event.
bool is_options_ack(std::string_view text);

struct OptionsAck {
    std::uint64_t seq = 0;
    std::uint64_t collections = 0;  // distinct values the server took
    std::uint64_t dids = 0;
    std::optional<std::string> replay;  // only in the first one: complete, truncated or none
};

// The fields of an acknowledgement the tail uses; an error when the text is not one.
Result<OptionsAck> parse_options_ack(std::string_view text);

}  // namespace vantrel::tail
