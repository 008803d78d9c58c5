#include "tools/tail/resume_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vantrel::tail {
namespace {

// A saved position is at most 20 characters and a newline; more than this is not one.
constexpr std::size_t max_file_size = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The whole of `text` as a signed 64-bit decimal, nothing before or after it.
std::optional<std::int64_t> parse_int64(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// `text` quoted for a message when it is short printable ASCII, else a description of it.
std::string shown(std::string_view text) {
    if (text.empty()) return "nothing";
    if (text.size() > 32) return std::to_string(text.size()) + " bytes";
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e) return std::to_string(text.size()) + " bytes";
    }
    // Built by appending to a fresh string: "'" + std::string(text) draws a false -Wrestrict
    // from GCC 12 at -O3 (inside libstdc++'s insert at the front).
    std::string quoted(1, '\'');
    quoted.append(text).append(1, '\'');
    return quoted;
}

Error os_error(std::string what, int err) { return Error(std::move(what) + ": " + std::strerror(err)); }

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `text` to `path`, replacing what was there; on failure nothing is left at `path`.
Result<Ok> write_file(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return os_error("cannot create '" + path + "'", errno);
    const bool written = write_all(fd, text);
    int err = errno;
    const bool closed = ::close(fd) == 0;
    if (written && !closed) err = errno;
    if (!written || !closed) {
        ::unlink(path.c_str());
        return os_error("cannot write '" + path + "'", err);
    }
    return Ok{};
}

// Skips whitespace from `i`.
void skip_ws(std::string_view s, std::size_t& i) {
    while (i < s.size() && is_space(s[i])) ++i;
}

// Moves `i` (on the opening quote) past the closing quote; false when the string never ends.
bool skip_string(std::string_view s, std::size_t& i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// Moves `i` past one value of any kind, nested objects and arrays included.
bool skip_value(std::string_view s, std::size_t& i) {
    int depth = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
            if (!skip_string(s, i)) return false;
            if (depth == 0) return true;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return true;  // the end of the enclosing object: a scalar just ended
            if (--depth == 0) {
                ++i;
                return true;
            }
        } else if (depth == 0 && (c == ',' || is_space(c))) {
            return true;
        }
        ++i;
    }
    return depth == 0;
}

}  // namespace

ResumeFile::ResumeFile(std::string path, std::optional<std::int64_t> saved)
    : path_(std::move(path)), temp_path_(path_ + ".tmp"), saved_(saved) {}

Result<ResumeFile> ResumeFile::open(std::string path) {
    std::optional<std::int64_t> saved;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return os_error("cannot read resume file '" + path + "'", errno);
    if (fd >= 0) {
        std::string text;
        char buf[max_file_size + 1];
        while (text.size() <= max_file_size) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int err = errno;
                ::close(fd);
                return os_error("cannot read resume file '" + path + "'", err);
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        saved = text.size() <= max_file_size ? parse_int64(trim(text)) : std::nullopt;
        if (!saved) {
            return Error("resume file '" + path + "' does not hold a time_us (a signed 64-bit integer): it holds " +
                         shown(text.size() <= max_file_size ? trim(text) : std::string_view(text)));
        }
    }
    ResumeFile file(std::move(path), saved);
    // Find out now, not after the first events were printed, that the position cannot be kept.
    if (auto probe = write_file(file.temp_path_, ""); !probe) {
        return Error("cannot keep the position in '" + file.path_ + "': " + probe.error().message());
    }
    ::unlink(file.temp_path_.c_str());
    return file;
}

Result<Ok> ResumeFile::save(std::int64_t time_us) {
    if (saved_ == time_us) return Ok{};
    auto written = write_file(temp_path_, std::to_string(time_us) + "\n");
    if (written && ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        written = os_error("cannot rename '" + temp_path_ + "' to '" + path_ + "'", errno);
        ::unlink(temp_path_.c_str());
    }
    if (!written) return Error("cannot save the position in '" + path_ + "': " + written.error().message());
    saved_ = time_us;
    return Ok{};
}

std::optional<std::int64_t> event_time_us(std::string_view json) {
    std::size_t i = 0;
    skip_ws(json, i);
    if (i >= json.size() || json[i] != '{') return std::nullopt;
    ++i;
    while (true) {
        skip_ws(json, i);
        if (i >= json.size() || json[i] != '"') return std::nullopt;  // also the end of the object
        const std::size_t key_start = i + 1;
        if (!skip_string(json, i)) return std::nullopt;
        const std::string_view key = json.substr(key_start, i - 1 - key_start);
        skip_ws(json, i);
        if (i >= json.size() || json[i] != ':') return std::nullopt;
        ++i;
        skip_ws(json, i);
        const std::size_t value_start = i;
        if (!skip_value(json, i)) return std::nullopt;
        if (key == "time_us") return parse_int64(json.substr(value_start, i - value_start));
        skip_ws(json, i);
        if (i >= json.size() || json[i] != ',') return std::nullopt;
        ++i;
    }
}

}  // namespace vantrel::tail
