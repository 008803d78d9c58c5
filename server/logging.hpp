// The process-wide structured log: level, target, fixed message and typed named fields, one
// line per event on standard output, as text or JSON.
//
// Call sites use the VLOG_* macros. A site caches whether its (level, target) passes the
// installed filter, so a disabled event costs one atomic load and no formatting; the fields
// are not even evaluated. Lines are written whole, one write per line, never interleaved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::log {

// What the configuration's [logging] table says: `level` holds filter directives, "json" in
// `format` selects JSON lines.
struct Settings {
    std::string level = "info";
    std::string format = "pretty";
};

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// The targets are names operators filter by (VANTREL_LOG, logging.level): they stay as they
// are. kIpcClient is the translator link's (server/sources/translator_link.cpp).
inline constexpr std::string_view kServer = "vantrel_server";
inline constexpr std::string_view kIpcClient = "vantrel_server::ipc_client";
inline constexpr std::string_view kWsServer = "vantrel_server::ws_server";
inline constexpr std::string_view kHistory = "vantrel_server::history";
inline constexpr std::string_view kNats = "vantrel_server::nats";
// Every target the server logs under.
inline constexpr std::string_view kTargets[] = {kServer, kIpcClient, kWsServer, kHistory, kNats};

// One named field. Text is quoted in text lines; a displayed value (an error's text) is
// written bare, its control characters escaped like the message's, so that no value can break
// a text line or send escape sequences to a terminal. Both are JSON strings in JSON lines.
struct Field {
    enum class Kind : std::uint8_t { text, display, i64, u64, boolean };
    std::string_view name;
    Kind kind;
    std::string_view str{};
    std::int64_t i{};
    std::uint64_t u{};
    bool b{};
};

inline Field text(std::string_view name, std::string_view v) { return {name, Field::Kind::text, v}; }
inline Field display(std::string_view name, std::string_view v) { return {name, Field::Kind::display, v}; }
inline Field num(std::string_view name, std::int64_t v) { return {name, Field::Kind::i64, {}, v}; }
inline Field unum(std::string_view name, std::uint64_t v) { return {name, Field::Kind::u64, {}, 0, v}; }
inline Field flag(std::string_view name, bool v) { return {name, Field::Kind::boolean, {}, 0, 0, v}; }

// A call site: where one fixed message is logged. Holds the cached filter decision.
struct CallSite {
    Level level;
    std::string_view target;
    std::string_view message;
    mutable std::atomic<std::uint32_t> cache{0};  // generation << 1 | enabled; 0 = not evaluated

    bool enabled() const noexcept;
};

// Formats the event and writes it as one line to the installed destination. Never throws:
// a line that cannot be formatted or written is dropped, a failed write reported on stderr.
void emit(const CallSite& site, std::initializer_list<Field> fields) noexcept;

// Which events pass: comma-separated directives, each a level name (trace, debug, info,
// warn, error, off; any case) setting the general level, `target=level`, or a bare target
// passing every level of that target. A directive's target matches every target that
// begins with it; the longest matching one decides, else the general level; with neither,
// the event does not pass. A later directive for the same target replaces an earlier one.
class Filter {
public:
    // Every non-empty item must parse; the error names the first that does not.
    static Result<Filter> parse_strict(std::string_view directives);
    // Items that do not parse are skipped, each adding "ignoring `<item>`: <reason>".
    static Filter parse_lenient(std::string_view directives, std::vector<std::string>& warnings);

    bool enabled(Level level, std::string_view target) const noexcept;

    // Whether some directive decides anything for one of `targets`: a general level, or a
    // target one of them begins with. A word meant as a level but misspelt ("warning") is a
    // target directive, and names none of the server's targets.
    bool decides_for_any(std::span<const std::string_view> targets) const noexcept;

private:
    static constexpr std::uint8_t kOff = 5;  // above every Level
    struct Directive {
        std::string target;
        std::uint8_t min_level;  // a Level, or kOff
    };
    void add(Directive d);

    std::vector<Directive> targets_;
    std::uint8_t general_ = kOff;  // no general level passes nothing
    bool has_general_ = false;
};

struct LogOptions {
    Filter filter;
    bool json = false;
    bool colour = false;  // ANSI escapes in text lines; JSON lines never carry any
    int fd = 1;
};

// Builds the options from the [logging] table and the environment: VANTREL_LOG (env_filter,
// nullptr when unset) parsed strictly replaces `level` when it is valid UTF-8, every
// directive parses and one decides for the server's targets; otherwise `level` is parsed
// leniently and its warnings go to `err`. A `level` none of whose directives decides for the
// server's targets (nothing in it parses, or only as other targets: "warning", "verbose")
// would silence every line, errors included: "info" is used instead, said on `err`.
// Colour is off when NO_COLOR (env_no_color) is set and non-empty; "json" selects JSON.
LogOptions make_log_options(const Settings& logging, const char* env_filter,
                            const char* env_no_color, std::ostream& err);

// Installs the process-wide destination. Once only: a second call fails with "Unable to
// install global subscriber" and the cause.
Result<Ok> install(LogOptions options);

// Replaces the installed destination's filter (logging.level reloaded); every call site
// re-evaluates its decision. Fails when nothing is installed.
Result<Ok> set_filter(Filter filter);

// make_log_options + install; the caller turns a failure into exit status 101.
Result<Ok> install_logging(const Settings& logging, const char* env_filter,
                           const char* env_no_color, std::ostream& err);

// One line exactly as emit writes it, newline included, for the given time.
std::string format_line(const LogOptions& options, const CallSite& site,
                        std::span<const Field> fields, std::chrono::system_clock::time_point when);

// Tests only: uninstalls, so that nothing is enabled until the next install. Every call
// site re-evaluates its filter decision after the next install.
void reset_for_tests();


namespace detail {
// Current install generation, 0 when nothing is installed. A site's cache is valid only for
// the generation it was computed under, so a (re)install invalidates every cached decision.
extern std::atomic<std::uint32_t> generation;
bool evaluate(const CallSite& site) noexcept;
}  // namespace detail

inline bool CallSite::enabled() const noexcept {
    std::uint32_t c = cache.load(std::memory_order_relaxed);
    if (c != 0 && (c >> 1) == detail::generation.load(std::memory_order_relaxed)) [[likely]]
        return (c & 1) != 0;
    return detail::evaluate(*this);
}

// For the few events whose message carries a value ("accept error: <text>"): the site's
// message is replaced by `message` in the line. Never throws, like emit.
void emit_message(const CallSite& site, std::string_view message,
                  std::initializer_list<Field> fields) noexcept;

}  // namespace vantrel::log

#define VLOG(lvl, target_, message_, ...)                                                   \
    do {                                                                                     \
        static const ::vantrel::log::CallSite vlog_site_{lvl, target_, message_};            \
        if (vlog_site_.enabled()) ::vantrel::log::emit(vlog_site_, {__VA_ARGS__});           \
    } while (0)

#define VLOG_MSG(lvl, target_, message_expr, ...)                                          \
    do {                                                                                     \
        static const ::vantrel::log::CallSite vlog_site_{lvl, target_, ""};                  \
        if (vlog_site_.enabled()) ::vantrel::log::emit_message(vlog_site_, message_expr, {__VA_ARGS__}); \
    } while (0)

#define VLOG_TRACE(target, message, ...) VLOG(::vantrel::log::Level::trace, target, message, __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) VLOG(::vantrel::log::Level::debug, target, message, __VA_ARGS__)
#define VLOG_INFO(target, message, ...) VLOG(::vantrel::log::Level::info, target, message, __VA_ARGS__)
#define VLOG_WARN(target, message, ...) VLOG(::vantrel::log::Level::warn, target, message, __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) VLOG(::vantrel::log::Level::error, target, message, __VA_ARGS__)
