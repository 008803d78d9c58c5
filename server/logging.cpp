/*
 * Turns filter directives and the [logging] settings into LogOptions, formats events as text or
 * JSON lines, and writes them to one process-wide destination. make_log_options parses VANTREL_LOG
 * strictly or logging.level leniently; install and set_filter publish an Installed record through
 * an atomic pointer and raise the shared generation. A call site's cached decision holds only for
 * the generation it was computed under; on a mismatch detail::evaluate consults the current
 * filter. emit and emit_message load the record again, build the line in a per-thread buffer and
 * hand it to write_line under one mutex. Replaced records are kept in a list and never freed.
 */
#include "server/logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <ostream>
#include <variant>

#include <fmt/format.h>

#include "core/escape.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace vantrel::log {

using core::append_bare;
using core::append_json_text;
using core::append_quoted;

namespace {

// ---------------------------------------------------------------------------------------
// Filter directives

constexpr std::string_view kBadDirective = "invalid filter directive";
// Returned only for `target=level` items whose right side is no level name; an item without '='
// that fails falls under kBadDirective instead.
constexpr std::string_view kBadLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"";

std::string_view trim(std::string_view s) {
    // Only these four ASCII characters are trimmed; any other whitespace stays in the item and
    // then fails valid_target.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// ASCII-only case folding: "WARN" and "Warn" both match "warn", while bytes outside A-Z must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// A level name as a minimum level: 0..4 for trace..error, 5 for off.
std::optional<std::uint8_t> parse_level(std::string_view s) {
    // The index is the minimum level, so the order must match Level (trace=0 … error=4), with
    // "off" at 5 equal to Filter::kOff; "Warn" gives 3, letting warn and error pass.
    static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
    for (std::uint8_t i = 0; i < std::size(names); ++i)
        if (equals_ignoring_case(s, names[i])) return i;
    return std::nullopt;
}

// Accepts names such as "vantrel_server::ws_server"; an empty target is rejected, so "=debug" is a
// bad directive.
bool valid_target(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// Calls f(item) for each non-empty, trimmed item of a comma-separated list.
template <class F>
void for_each_item(std::string_view list, F&& f) {
    // For "info, ,ws=debug," the items passed are "info" and "ws=debug"; blank pieces and the
    // trailing empty piece are skipped.
    for (;;) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (!item.empty()) f(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// A parsed directive; an empty target stands for the general level.
struct ParsedDirective {
    std::string target;
    std::uint8_t min_level;
};

// A directive, or the reason it does not parse.
std::variant<ParsedDirective, std::string_view> parse_directive(std::string_view item) {
    // Without '=', a level name wins over a target: "warn" sets the general level, while "warning"
    // is a bare target with min level 0 (trace), passing every level of targets that begin with
    // it.
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) return ParsedDirective{"", *level};
        if (valid_target(item)) return ParsedDirective{std::string(item), 0};
        return kBadDirective;
    }
    // Both sides are trimmed, so "vantrel_server = debug" parses; an invalid target is reported
    // before the level is looked at.
    auto target = trim(item.substr(0, eq));
    if (!valid_target(target)) return kBadDirective;
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!level) return kBadLevel;
    return ParsedDirective{std::string(target), *level};
}

}  // namespace

// An empty target sets the general level; "info,debug" leaves debug. A repeated target replaces
// its level in place, and position does not matter because enabled picks the longest match.
void Filter::add(Directive d) {
    if (d.target.empty()) {
        general_ = d.min_level;
        has_general_ = true;
        return;
    }
    auto same = std::find_if(targets_.begin(), targets_.end(),
                             [&](const Directive& x) { return x.target == d.target; });
    if (same != targets_.end())
        same->min_level = d.min_level;
    else
        targets_.push_back(std::move(d));
}

// After the first failure the remaining items are skipped, so the error and its context name only
// that first bad item.
Result<Filter> Filter::parse_strict(std::string_view directives) {
    Filter filter;
    std::optional<Error> failure;
    for_each_item(directives, [&](std::string_view item) {
        if (failure) return;
        auto parsed = parse_directive(item);
        if (auto* d = std::get_if<ParsedDirective>(&parsed))
            filter.add({std::move(d->target), d->min_level});
        else
            failure = Error(std::string(std::get<std::string_view>(parsed)))
                          .context(fmt::format("invalid log filter directive `{}`", item));
    });
    if (failure) return std::move(*failure);
    return filter;
}

// Good items are still applied, so "warning,vantrel_server=debug" yields one warning and a filter
// for vantrel_server.
Filter Filter::parse_lenient(std::string_view directives, std::vector<std::string>& warnings) {
    Filter filter;
    for_each_item(directives, [&](std::string_view item) {
        auto parsed = parse_directive(item);
        if (auto* d = std::get_if<ParsedDirective>(&parsed))
            filter.add({std::move(d->target), d->min_level});
        else
            warnings.push_back(fmt::format("ignoring `{}`: {}", item, std::get<std::string_view>(parsed)));
    });
    return filter;
}

// Plain prefix match, longest wins. With "vantrel_server=warn,vantrel_server::history=debug": a
// debug event on the history target takes min 1 and passes; a debug event on the nats target takes
// min 3 and fails. With no match, general_ decides, and its default kOff passes nothing.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const auto& d : targets_)
        if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) best = &d;
    std::uint8_t min_level = best ? best->min_level : general_;
    return static_cast<std::uint8_t>(level) >= min_level;
}

// An explicit general "off" counts as deciding, so make_log_options keeps it rather than falling
// back to "info".
bool Filter::decides_for_any(std::span<const std::string_view> targets) const noexcept {
    if (has_general_) return true;
    return std::any_of(targets_.begin(), targets_.end(), [&](const Directive& d) {
        return std::any_of(targets.begin(), targets.end(), [&](std::string_view t) { return t.starts_with(d.target); });
    });
}

// ---------------------------------------------------------------------------------------
// Line formats

namespace {

// ANSI SGR sequences, added only when LogOptions::colour is set.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "?";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";  // magenta
        case Level::debug: return "\x1b[34m";  // blue
        case Level::info: return "\x1b[32m";   // green
        case Level::warn: return "\x1b[33m";   // yellow
        case Level::error: return "\x1b[31m";  // red
    }
    return "";
}

// YYYY-MM-DDTHH:MM:SS.ffffffZ
void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Flooring to microseconds and then seconds leaves a fraction of 0..999999 µs, non-negative
    // even before the epoch; gmtime_r renders the seconds in UTC.
    auto us = floor<microseconds>(when);
    auto secs = floor<seconds>(us);
    std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   (us - secs).count());
}

// Text values are quoted and display values written bare, both through the escaping helpers, so a
// value cannot break the line.
void append_text_value(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::text: append_quoted(out, f.str); break;
        case Field::Kind::display: append_bare(out, f.str); break;
        case Field::Kind::i64: fmt::format_to(std::back_inserter(out), "{}", f.i); break;
        case Field::Kind::u64: fmt::format_to(std::back_inserter(out), "{}", f.u); break;
        case Field::Kind::boolean: out += f.b ? "true" : "false"; break;
    }
}

// Both string kinds become JSON strings; numbers and booleans are written unquoted.
void append_json_value(std::string& out, const Field& f) {
    switch (f.kind) {
        case Field::Kind::text:
        case Field::Kind::display: append_json_text(out, f.str); break;
        case Field::Kind::i64: fmt::format_to(std::back_inserter(out), "{}", f.i); break;
        case Field::Kind::u64: fmt::format_to(std::back_inserter(out), "{}", f.u); break;
        case Field::Kind::boolean: out += f.b ? "true" : "false"; break;
    }
}

void append_text_line(std::string& out, bool colour, const CallSite& site, std::string_view message,
                      std::span<const Field> fields, std::chrono::system_clock::time_point when) {
    // Every styled piece gets its own reset, so no style carries over to the next piece or the
    // next line.
    auto styled = [&](std::string_view style, auto&& body) {
        if (colour) out += style;
        body();
        if (colour) out += kReset;
    };
    styled(kDim, [&] { append_timestamp(out, when); });
    out += ' ';
    styled(level_colour(site.level), [&] {
        auto name = level_text(site.level);
        // Right-aligns the level to width 5: "INFO" gets one leading space, "ERROR" none.
        out.append(5 - name.size(), ' ');
        out += name;
    });
    out += ' ';
    styled(kDim, [&] {
        append_bare(out, site.target);
        out += ':';
    });
    out += ' ';
    append_bare(out, message);
    for (const auto& f : fields) {
        out += ' ';
        styled(kItalic, [&] { append_bare(out, f.name); });
        styled(kDim, [&] { out += '='; });
        append_text_value(out, f);
    }
    out += '\n';
}

void append_json_line(std::string& out, const CallSite& site, std::string_view message,
                      std::span<const Field> fields, std::chrono::system_clock::time_point when) {
    // The message is the first member of "fields"; the event's fields follow it in call order.
    out += "{\"timestamp\":\"";
    append_timestamp(out, when);
    out += "\",\"level\":\"";
    out += level_text(site.level);
    out += "\",\"fields\":{\"message\":";
    append_json_text(out, message);
    for (const auto& f : fields) {
        out += ',';
        append_json_text(out, f.name);
        out += ':';
        append_json_value(out, f);
    }
    out += "},\"target\":";
    append_json_text(out, site.target);
    out += "}\n";
}

void append_line(std::string& out, const LogOptions& options, const CallSite& site,
                 std::string_view message, std::span<const Field> fields,
                 std::chrono::system_clock::time_point when) {
    if (options.json)
        append_json_line(out, site, message, fields, when);
    else
        append_text_line(out, options.colour, site, message, fields, when);
}

// ---------------------------------------------------------------------------------------
// The installed destination

struct Installed {
    LogOptions options;
    // Call-site caches compare against this value, so each record carries the generation it was
    // published under.
    std::uint32_t generation;
};

// Stored with release and loaded with acquire, so a reader that sees the pointer also sees its
// options.
std::atomic<const Installed*> g_installed{nullptr};
std::mutex g_install_mutex;
// Never reset, reset_for_tests included, so a later install gets a generation that no cached
// decision from before can match.
std::uint32_t g_last_generation = 0;  // under g_install_mutex
std::mutex g_write_mutex;             // one line at a time on the destination

// Destinations are never freed: worker threads may still log while the process exits, and
// tests that reset keep the old ones reachable here.
std::vector<const Installed*>& retired() {
    // Allocated and never destroyed, so the list and the records it holds outlive static
    // destruction at exit.
    static auto* list = new std::vector<const Installed*>;
    return *list;
}

void report_write_failure(int code) {
    // Straight to fd 2 with no allocation beyond the message: the log itself is what failed.
    std::string message = "vantrel-server: dropped a log line: " + core::os_error_text(code) + "\n";
    [[maybe_unused]] auto n = ::write(2, message.data(), message.size());
}

// The whole line under the lock, so that lines from different threads never interleave;
// a short write (a pipe, a signal) is continued, a failed one reported and the line dropped.
void write_line(int fd, std::string_view line) {
    // The lock covers the whole retry loop, so a line continued after a short write is not split
    // by another thread's line.
    std::lock_guard lock(g_write_mutex);
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n > 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A write returning 0 makes no progress and is reported as EIO rather than retried.
            report_write_failure(n < 0 ? errno : EIO);
            return;
        }
    }
}

}  // namespace

namespace detail {

std::atomic<std::uint32_t> generation{0};

bool evaluate(const CallSite& site) noexcept {
    // Nothing installed gives false without caching, so the site evaluates again on every check
    // until an install.
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    if (installed == nullptr) return false;
    bool on = installed->options.filter.enabled(site.level, site.target);
    // The cache is never 0 once written because generations start at 1; generation 3 with the
    // event enabled stores 7.
    site.cache.store(installed->generation << 1 | (on ? 1u : 0u), std::memory_order_relaxed);
    return on;
}

}  // namespace detail

void emit_message(const CallSite& site, std::string_view message,
                  std::initializer_list<Field> fields) noexcept {
    // Loaded again, apart from the site's check, so an event whose destination was removed in
    // between is dropped here.
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    if (installed == nullptr) return;
    try {
        // The per-thread buffer keeps its capacity across lines; clear() empties it without
        // releasing the memory.
        thread_local std::string line;
        line.clear();
        append_line(line, installed->options, site, message,
                    std::span<const Field>(fields.begin(), fields.size()), std::chrono::system_clock::now());
        write_line(installed->options.fd, line);
    } catch (...) {
        // Out of memory while formatting, or the lock failed: the line is lost, the
        // caller goes on.
    }
}

void emit(const CallSite& site, std::initializer_list<Field> fields) noexcept {
    emit_message(site, site.message, fields);
}

// Builds the same bytes emit would write, using the site's fixed message and the given time
// instead of now().
std::string format_line(const LogOptions& options, const CallSite& site,
                        std::span<const Field> fields, std::chrono::system_clock::time_point when) {
    std::string out;
    append_line(out, options, site, site.message, fields, when);
    return out;
}

LogOptions make_log_options(const Settings& logging, const char* env_filter,
                            const char* env_no_color, std::ostream& err) {
    LogOptions options;
    std::optional<Filter> filter;
    // A VANTREL_LOG that is not valid UTF-8 is ignored just like one that does not parse.
    if (env_filter != nullptr && core::utf8::is_valid(env_filter)) {
        // An override that does not parse, or says nothing about the server, is dropped
        // without a word.
        if (auto strict = Filter::parse_strict(env_filter); strict && strict->decides_for_any(kTargets))
            filter = std::move(*strict);
    }
    if (!filter) {
        std::vector<std::string> warnings;
        filter = Filter::parse_lenient(logging.level, warnings);
        for (const auto& w : warnings) err << w << '\n';
        // Runs when nothing in `level` names a general level or a prefix of a server target;
        // without it every line, errors included, would be filtered out.
        if (!filter->decides_for_any(kTargets)) {
            std::string level;
            append_quoted(level, logging.level);
            err << "logging.level " << level << " sets no level for the server's logs (levels: off, error, warn, info, "
                                                "debug, trace); using \"info\"\n";
            // "info" always parses as a general level, so the dereference has a value.
            filter = *Filter::parse_strict("info");
        }
    }
    options.filter = std::move(*filter);
    // Only the exact text "json" selects JSON; any other format, "pretty" included, gives text
    // lines.
    options.json = logging.format == "json";
    // Colour depends only on JSON being off and on NO_COLOR being unset or empty; the destination
    // is not checked for being a terminal.
    options.colour = !options.json && (env_no_color == nullptr || *env_no_color == '\0');
    return options;
}

Result<Ok> install(LogOptions options) {
    // The same mutex guards set_filter and reset_for_tests, so installs, filter swaps and
    // generation bumps never interleave.
    std::lock_guard lock(g_install_mutex);
    if (g_installed.load(std::memory_order_relaxed) != nullptr)
        return Error("a global log destination has already been installed")
            .context("Unable to install global subscriber");
    auto* installed = new Installed{std::move(options), ++g_last_generation};
    // The record is published before the generation, so a site that sees the new generation and
    // evaluates reads the new record.
    g_installed.store(installed, std::memory_order_release);
    detail::generation.store(installed->generation, std::memory_order_release);
    return Ok{};
}

Result<Ok> set_filter(Filter filter) {
    std::lock_guard lock(g_install_mutex);
    const Installed* old = g_installed.load(std::memory_order_relaxed);
    if (old == nullptr) return Error("no log destination is installed");
    // Only the filter changes; json, colour and fd are copied from the record being replaced.
    LogOptions options = old->options;
    options.filter = std::move(filter);
    auto* installed = new Installed{std::move(options), ++g_last_generation};
    g_installed.store(installed, std::memory_order_release);
    detail::generation.store(installed->generation, std::memory_order_release);
    // Kept, not deleted, because emit may still be formatting with the old record on another
    // thread.
    retired().push_back(old);  // a thread may still be writing through it
    return Ok{};
}

Result<Ok> install_logging(const Settings& logging, const char* env_filter,
                           const char* env_no_color, std::ostream& err) {
    return install(make_log_options(logging, env_filter, env_no_color, err));
}

void reset_for_tests() {
    std::lock_guard lock(g_install_mutex);
    if (const Installed* old = g_installed.exchange(nullptr, std::memory_order_acq_rel))
        retired().push_back(old);
    // Every cache holds a generation of at least 1, so none matches 0; each site then calls
    // evaluate, which finds no destination and answers false.
    detail::generation.store(0, std::memory_order_release);
}

}  // namespace vantrel::log
