/*
 * Reads an accounts file into a list of values, builds the options message from collection and
 * account lists, and recognises and decodes the server's acknowledgement. read_dids_file loads the
 * whole file, splits it on newlines, trims each line and checks it is UTF-8. options_message
 * writes each non-empty list as a JSON array member. is_options_ack is only a cheap prefix test;
 * parse_options_ack fully parses the text and checks its members.
 */
#include "tools/tail/options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/encode.hpp"
#include "core/json_reader.hpp"
#include "core/utf8.hpp"

namespace vantrel::tail {
namespace {

// '\n' is left out because lines are split on it first; '\r' is included so CRLF endings are
// trimmed away.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

Result<std::string> read_whole(const std::string& path) {
    auto failed = [&](int err) { return Error("cannot read dids file '" + path + "': " + std::strerror(err)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    std::string text;
    char buf[64 * 1024];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int err = errno;
            ::close(fd);
            return failed(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The leading comma assumes the object is already open with "type". For example, {"a","b"} appends
// ,"wantedCollections":["a","b"].
void append_list(std::string& out, const char* key, const std::vector<std::string>& values) {
    if (values.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ',';
        core::append_json_string(out, values[i]);
    }
    out += ']';
}

constexpr std::string_view ack_start = R"({"kind":"options_ack")";

}  // namespace

Result<std::vector<std::string>> read_dids_file(const std::string& path) {
    auto text = read_whole(path);
    if (!text) return std::move(text).error();
    std::vector<std::string> dids;
    std::string_view rest = *text;
    // Blank lines still advance the counter, so an error names the real line of the file.
    for (std::size_t line = 1; !rest.empty(); ++line) {
        const auto newline = rest.find('\n');
        const std::string_view value = trim(rest.substr(0, newline));
        // A last line without a newline yields npos: substr takes all of it and rest becomes
        // empty.
        rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        if (value.empty()) continue;
        // The server would refuse the whole message (1007); say which line instead.
        if (!core::utf8::is_valid(value)) {
            return Error("line " + std::to_string(line) + " of dids file '" + path + "' is not UTF-8");
        }
        dids.emplace_back(value);
    }
    if (dids.empty()) return Error("dids file '" + path + "' holds no account");
    return dids;
}

std::string options_message(const std::vector<std::string>& collections, const std::vector<std::string>& dids) {
    std::string out = R"({"type":"options")";
    append_list(out, "wantedCollections", collections);
    append_list(out, "wantedDids", dids);
    out += '}';
    return out;
}

// substr clamps, so text shorter than the prefix simply compares unequal.
bool is_options_ack(std::string_view text) { return text.substr(0, ack_start.size()) == ack_start; }

Result<OptionsAck> parse_options_ack(std::string_view text) {
    const Error not_one("not an acknowledgement of the options");
    core::JsonReader reader(text);
    core::JsonValue doc;
    if (!reader.value(doc)) return not_one;
    reader.skip_ws();
    const auto* members = std::get_if<core::JsonValue::Object>(&doc.v);
    // Text after the object, or a top-level value that is not an object, is rejected.
    if (!reader.at_end() || !members) return not_one;
    OptionsAck ack;
    bool kind = false;
    // Unknown members are skipped. For a repeated key, the last occurrence wins.
    for (const auto& [name, value] : *members) {
        if (name == "kind") {
            const auto* s = std::get_if<std::string>(&value.v);
            kind = s && *s == "options_ack";
        } else if (name == "seq" || name == "wantedCollections" || name == "wantedDids") {
            const auto* n = std::get_if<std::uint64_t>(&value.v);
            if (!n) return not_one;
            (name == "seq" ? ack.seq : name == "wantedDids" ? ack.dids : ack.collections) = *n;
        } else if (name == "replay") {
            const auto* s = std::get_if<std::string>(&value.v);
            if (!s) return not_one;
            ack.replay = *s;
        }
    }
    // A seq of 0 cannot be told apart from an absent seq, so both are rejected.
    if (!kind || ack.seq == 0) return not_one;
    return ack;
}

}  // namespace vantrel::tail
