/*
 * Turns the command line and a TOML configuration file into Args and a Config. parse_command_line
 * lets CLI11 split the words and writes every message itself; load_config reads the file, requires
 * valid UTF-8, and parse_config maps the parsed tree table by table, walking keys in document
 * order so the first fault in the file is the one reported. Each mapping fault is a MapError, a
 * source region plus a description, rendered by toml_error as a snippet with carets under the
 * value; unknown keys are collected in Config::unknown_keys instead of refused. settings_of and
 * format_startup_error render a loaded configuration and an error chain as text.
 */
#include "core/escape.hpp"
#include "server/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <ostream>
#include <sstream>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/os_error.hpp"
#include "core/utf8.hpp"

#ifndef VANTREL_VERSION
// Used when the build defines no version; --version prints it.
#define VANTREL_VERSION "0.1.0"
#endif

namespace vantrel::config {

namespace {

// ---------------------------------------------------------------------------------------
// Command line

constexpr std::string_view kProgram = "vantrel-server";
constexpr std::string_view kHint = "For more information, try '--help'.";

// The usage line names the program as it was started, like the shell shows it.
std::string invoked_name(int argc, const char* const* argv) {
    // Falls back to the fixed program name when argv is absent or its last path part is empty, as
    // for an argv[0] ending in '/'; "/usr/local/bin/vs" gives "vs".
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) return std::string(kProgram);
    std::string_view name = argv[0];
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name.empty() ? std::string(kProgram) : std::string(name);
}

// Help and every usage error print this same line.
std::string usage_line(std::string_view name) { return fmt::format("Usage: {} --config <CONFIG>", name); }

// Usage errors exit with status 2, apart from the status 1 that run_check_config gives for
// configuration problems.
int usage_error(std::ostream& err, std::string_view message, std::string_view name) {
    err << "error: " << message << "\n\n" << usage_line(name) << "\n\n" << kHint << '\n';
    return 2;
}

// The env line shows env_config as passed, and nothing when it is null.
void print_help(std::ostream& out, std::string_view name, const char* env_config) {
    out << "vantrel server\n\n"
        << usage_line(name) << "\n\n"
        << "Options:\n"
        << "      --config <CONFIG>  [env: VANTREL_CONFIG=" << (env_config ? env_config : "") << "]\n"
        << "      --check-config     Check the configuration and exit\n"
        << "  -h, --help             Print help\n"
        << "  -V, --version          Print version\n";
}

// ---------------------------------------------------------------------------------------
// Reading the file

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any child process; 16 KiB reads are appended until end
    // of file, and a read interrupted by a signal (EINTR) is retried.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error(core::os_error_text(errno));
    std::string text;
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // errno is saved before close, which may overwrite it.
            int code = errno;
            ::close(fd);
            return Error(core::os_error_text(code));
        }
    }
    ::close(fd);
    return text;
}

// ---------------------------------------------------------------------------------------
// TOML errors: "TOML parse error at line L, column C", the source line with a marker under
// the offending text, then the description.

// Line `number` (from 1) of the document without its line ending; empty past the end.
std::string_view source_line(std::string_view doc, std::size_t number) {
    if (doc.substr(0, 3) == "\xEF\xBB\xBF") doc.remove_prefix(3);
    // Lines are counted from 1 and split at newline characters only; a number past the last line
    // yields an empty view, so the snippet still renders.
    for (std::size_t i = 1; i < number; ++i) {
        auto nl = doc.find('\n');
        if (nl == std::string_view::npos) return {};
        doc.remove_prefix(nl + 1);
    }
    doc = doc.substr(0, doc.find('\n'));
    // Otherwise a CRLF file would leave a trailing '\r' in the printed source line.
    if (!doc.empty() && doc.back() == '\r') doc.remove_suffix(1);
    return doc;
}

std::string toml_error(std::string_view doc, const toml::source_region& where,
                       std::string_view description) {
    // Positions are clamped to 1, so an unknown zero position still renders and column - 1 below
    // cannot wrap around.
    std::size_t line = std::max<std::size_t>(where.begin.line, 1);
    std::size_t column = std::max<std::size_t>(where.begin.column, 1);
    // Mark the whole value when it sits on one line, else its first character.
    std::size_t width = 1;
    // For a value beginning at column 8 and ending at column 15 of the same line, width is 7
    // carets; a value spanning lines gets one.
    if (where.end.line == where.begin.line && where.end.column > where.begin.column)
        width = where.end.column - where.begin.column;
    std::string number = std::to_string(line);
    std::string gutter(number.size(), ' ');
    // The header line, an empty gutter line, the numbered source line, the caret line indented to
    // the column, then the description.
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", line,
                       column, gutter, number, source_line(doc, line), gutter,
                       std::string(column - 1, ' '), std::string(width, '^'), description);
}

// A mapping error before it is rendered: where, and what went wrong there.
struct MapError {
    // The region the fault is reported at; toml_error marks it on its first line.
    toml::source_region where;
    std::string description;
};

// The found value as the type errors name it: `string "x"`, `integer `5``, `map`, ...
std::string unexpected(const toml::node& node) {
    std::string out;
    switch (node.type()) {
        case toml::node_type::string:
            out = "string ";
            core::append_quoted(out, node.as_string()->get());
            return out;
        case toml::node_type::integer:
            return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean:
            return fmt::format("boolean `{}`", node.as_boolean()->get());
        case toml::node_type::table:
            return "map";
        case toml::node_type::array:
            return "sequence";
        // Every remaining node type (date, time, date-time) is printed through its stream output
        // and labelled datetime.
        default: {
            std::ostringstream text;  // dates and times as TOML writes them
            node.visit([&](const auto& value) { text << value; });
            return fmt::format("datetime `{}`", text.str());
        }
    }
}

MapError invalid_type(const toml::node& node, std::string_view expected) {
    return {node.source(), fmt::format("invalid type: {}, expected {}", unexpected(node), expected)};
}

// Each reader writes out only on success and otherwise leaves it as it was.
std::optional<MapError> read_string(const toml::node& node, std::string& out) {
    if (const auto* s = node.as_string()) {
        out = s->get();
        return std::nullopt;
    }
    return invalid_type(node, "a string");
}

// TOML integers are signed 64-bit, so a u64 setting accepts 0 up to the signed maximum; a negative
// value gets its own message, a non-integer the type message.
std::optional<MapError> read_u64(const toml::node& node, std::uint64_t& out) {
    if (const auto* i = node.as_integer()) {
        if (i->get() < 0)
            return MapError{node.source(),
                            fmt::format("invalid value: integer `{}`, expected u64", i->get())};
        out = static_cast<std::uint64_t>(i->get());
        return std::nullopt;
    }
    return invalid_type(node, "u64");
}

std::optional<MapError> read_bool(const toml::node& node, bool& out) {
    if (const auto* b = node.as_boolean()) {
        out = b->get();
        return std::nullopt;
    }
    return invalid_type(node, "a boolean");
}

// Missing fields point at the table that lacks them, since an absent key has no position.
MapError missing_field(const toml::source_region& where, std::string_view key) {
    return {where, fmt::format("missing field `{}`", key)};
}

// toml++ keeps a table's keys sorted; the mapping walks them in document order, so that of
// two faults the first in the file is the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& t) {
    // stable_sort on each value's starting line, then column: for keys written b then a, toml++
    // iterates a first and the sort restores b, a.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    entries.reserve(t.size());
    // The stored pointers refer into t, so the entries are usable only while t lives.
    for (const auto& [key, node] : t) entries.emplace_back(key.str(), &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.second->source().begin;
        const auto& pb = b.second->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// A key written as TOML would need it in a dotted path: bare when it can be, else quoted.
void append_key(std::string& path, std::string_view key) {
    // Keys of letters, digits, '_' and '-' stay bare; anything else, the empty key included, is
    // quoted, so key "a b" under server gives server."a b".
    if (!path.empty()) path += '.';
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (bare)
        path += key;
    else
        core::append_quoted(path, key);
}

// Where a table of the file belongs, for a key named like it in another table.
std::optional<std::string_view> home_of(std::string_view key) {
    // Only these four keys count as misplaced tables; "server" under another table is collected as
    // unknown.
    if (key == "history") return "[history]";
    if (key == "nats") return "[nats]";
    if (key == "logging") return "[logging]";
    if (key == "metrics") return "[server.metrics]";
    return std::nullopt;
}

// A key the mapping does not know in the table at `path` ("" for the top level). Keys are
// passed over, since older files may carry them, and collected to be named at start; but one
// named like a table of the file, inside a table, is that table with its header forgotten
// (`history = "/var/lib/h"` under [server]) and would silently change what runs: refused.
std::optional<MapError> other_key(const toml::table& table, std::string_view path, std::string_view key,
                                  std::vector<std::string>& unknown) {
    // Only keys inside a table can be misplaced tables; at the top level every unknown key,
    // "metrics" included, is just collected.
    if (!path.empty()) {
        if (const auto home = home_of(key)) {
            const auto it = table.find(key);
            // The error points at the key itself when it is found, else at the whole table.
            return MapError{it != table.end() ? it->first.source() : table.source(),
                            fmt::format("misplaced table: `{}` is not a key of `[{}]`; the `{}` table needs a header of its own",
                                        key, path, *home)};
        }
    }
    // The dotted path, such as server.extra or server."odd key", is what the unknown-key warnings
    // show.
    std::string dotted(path);
    append_key(dotted, key);
    unknown.push_back(std::move(dotted));
    return std::nullopt;
}

std::optional<MapError> read_metrics(const toml::node& node, Metrics& out, std::vector<std::string>& unknown) {
    const auto* table = node.as_table();
    // A non-table value fails with the type error; each known key is read in document order and
    // the first error stops the walk, as in every table reader.
    if (!table) return invalid_type(node, "struct Metrics");
    for (const auto& [key, value] : in_document_order(*table)) {
        std::optional<MapError> e;
        if (key == "bind") {
            e = read_string(*value, out.bind);
        } else {
            e = other_key(*table, "server.metrics", key, unknown);
        }
        if (e) return e;
    }
    return std::nullopt;
}

// have_ipc is passed outward because whether ipc_socket_path is required depends on the nats role,
// known only at the top level. Absent keys keep the values out already holds.
std::optional<MapError> read_server(const toml::node& node, Server& out, bool& have_ipc,
                                    std::vector<std::string>& unknown) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct Server");
    bool have_ws = false;
    for (const auto& [key, value] : in_document_order(*table)) {
        std::optional<MapError> e;
        if (key == "ipc_socket_path") {
            e = read_string(*value, out.ipc_socket_path);
            have_ipc = true;
        } else if (key == "ws_bind") {
            e = read_string(*value, out.ws_bind);
            have_ws = true;
        } else if (key == "max_subscribers") {
            e = read_u64(*value, out.max_subscribers);
        } else if (key == "per_subscriber_buffer") {
            e = read_u64(*value, out.per_subscriber_buffer);
            // The bound is checked only after a successful read, so a wrong type still gets the
            // type message first.
            if (!e && out.per_subscriber_buffer > kMaxPerSubscriberBuffer)
                e = MapError{value->source(), fmt::format("invalid value: integer `{}`, expected at most {} events",
                                                          out.per_subscriber_buffer, kMaxPerSubscriberBuffer)};
        } else if (key == "drain_secs") {
            e = read_u64(*value, out.drain_secs);
        } else if (key == "tcp_keepalive_secs") {
            e = read_u64(*value, out.tcp_keepalive_secs);
        } else if (key == "replay_stall_secs") {
            e = read_u64(*value, out.replay_stall_secs);
        } else if (key == "hello_timeout_secs") {
            e = read_u64(*value, out.hello_timeout_secs);
        } else if (key == "max_options_bytes") {
            e = read_u64(*value, out.max_options_bytes);
        } else if (key == "max_wanted_dids") {
            e = read_u64(*value, out.max_wanted_dids);
        } else if (key == "max_wanted_collections") {
            e = read_u64(*value, out.max_wanted_collections);
        } else if (key == "max_option_changes_per_sec") {
            e = read_u64(*value, out.max_option_changes_per_sec);
        } else if (key == "option_changes_burst") {
            e = read_u64(*value, out.option_changes_burst);
        } else if (key == "max_filter_bytes") {
            e = read_u64(*value, out.max_filter_bytes);
        } else if (key == "max_subscribers_per_ip") {
            e = read_u64(*value, out.max_subscribers_per_ip);
        } else if (key == "max_new_subscribers_per_sec") {
            e = read_u64(*value, out.max_new_subscribers_per_sec);
        } else if (key == "ipv6_prefix_length") {
            e = read_u64(*value, out.ipv6_prefix_length);
            // 64 passes; 0 and 129 are refused.
            if (!e && (out.ipv6_prefix_length < 1 || out.ipv6_prefix_length > 128))
                e = MapError{value->source(), fmt::format("invalid value: integer `{}`, expected a prefix length from 1 to 128",
                                                          out.ipv6_prefix_length)};
        } else if (key == "proxy_protocol") {
            e = read_bool(*value, out.proxy_protocol);
        } else if (key == "metrics") {
            e = read_metrics(*value, out.metrics, unknown);
        } else {
            e = other_key(*table, "server", key, unknown);
        }
        if (e) return e;
    }
    // Only ws_bind is required here; ipc_socket_path is judged by parse_config once the nats role
    // is known.
    if (!have_ws) return missing_field(node.source(), "ws_bind");
    return std::nullopt;
}

std::optional<MapError> read_logging(const toml::node& node, Logging& out, std::vector<std::string>& unknown) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct Logging");
    for (const auto& [key, value] : in_document_order(*table)) {
        std::optional<MapError> e;
        if (key == "level") {
            e = read_string(*value, out.level);
        } else if (key == "format") {
            e = read_string(*value, out.format);
        } else {
            e = other_key(*table, "logging", key, unknown);
        }
        if (e) return e;
    }
    return std::nullopt;
}

std::optional<MapError> read_history(const toml::node& node, History& out, std::vector<std::string>& unknown) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct History");
    bool have_path = false;
    for (const auto& [key, value] : in_document_order(*table)) {
        std::optional<MapError> e;
        if (key == "path") {
            e = read_string(*value, out.path);
            have_path = true;
        } else if (key == "max_age_secs") {
            e = read_u64(*value, out.max_age_secs);
        } else if (key == "max_bytes") {
            e = read_u64(*value, out.max_bytes);
        } else {
            e = other_key(*table, "history", key, unknown);
        }
        if (e) return e;
    }
    // path is the one required key of [history].
    if (!have_path) return missing_field(node.source(), "path");
    return std::nullopt;
}

// A stream name or a subject the NATS server accepts for publishing: no whitespace and no
// wildcard; a stream name has no dot and no path separator either.
bool valid_nats_name(std::string_view s, std::string_view forbidden) {
    // An empty name is refused; forbidden adds characters beyond whitespace, '*' and '>'.
    if (s.empty()) return false;
    return std::none_of(s.begin(), s.end(), [&](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '*' || c == '>' ||
               forbidden.find(c) != std::string_view::npos;
    });
}

std::optional<MapError> read_nats(const toml::node& node, Nats& out, std::vector<std::string>& unknown) {
    const auto* table = node.as_table();
    if (!table) return invalid_type(node, "struct Nats");
    bool have_url = false;
    bool have_role = false;
    // Called only after read_string succeeded, so the node is known to be a string.
    auto invalid_string = [](const toml::node& n, std::string_view expected) {
        std::string found;
        core::append_quoted(found, n.as_string()->get());
        return MapError{n.source(), fmt::format("invalid value: string {}, expected {}", found, expected)};
    };
    for (const auto& [key, value] : in_document_order(*table)) {
        std::optional<MapError> e;
        if (key == "url") {
            e = read_string(*value, out.url);
            // A url made only of commas and spaces, such as ", ,", names no server and is refused;
            // the URLs themselves are checked by check_config.
            if (!e && out.url.find_first_not_of(", ") == std::string::npos)
                e = invalid_string(*value, "one or more NATS server URLs, comma-separated");
            have_url = true;
        } else if (key == "role") {
            std::string role;
            e = read_string(*value, role);
            if (!e) {
                // Only the exact lowercase words are accepted; "Publish" is an unknown variant.
                if (role == "publish") {
                    out.role = Nats::Role::publish;
                } else if (role == "subscribe") {
                    out.role = Nats::Role::subscribe;
                } else {
                    std::string found;
                    core::append_quoted(found, role);
                    e = MapError{value->source(),
                                 fmt::format("unknown variant {}, expected `publish` or `subscribe`", found)};
                }
            }
            have_role = true;
        } else if (key == "stream") {
            e = read_string(*value, out.stream);
            // Besides whitespace and wildcards, a stream name may not hold '.', '/' or '\'.
            if (!e && !valid_nats_name(out.stream, "./\\"))
                e = invalid_string(*value, "a stream name without whitespace, `.`, `*`, `>`, `/` or `\\`");
        } else if (key == "subject") {
            e = read_string(*value, out.subject);
            // A subject may not start or end with a dot or hold an empty token: "a..b", ".a" and
            // "a." are refused.
            if (!e && (!valid_nats_name(out.subject, "") || out.subject.front() == '.' ||
                       out.subject.back() == '.' || out.subject.find("..") != std::string::npos))
                e = invalid_string(*value, "a subject: tokens separated by `.`, without whitespace or wildcards");
        } else if (key == "max_age_secs") {
            e = read_u64(*value, out.max_age_secs);
        } else if (key == "max_bytes") {
            e = read_u64(*value, out.max_bytes);
        } else if (key == "state_dir") {
            e = read_string(*value, out.state_dir);
        } else if (key == "batch_window_ms") {
            e = read_u64(*value, out.batch_window_ms);
            // The window is capped at 1000 ms: 1000 passes, 1001 is refused.
            if (!e && out.batch_window_ms > 1000)
                e = MapError{value->source(), fmt::format("invalid value: integer `{}`, expected at most 1000 (ms)",
                                                          out.batch_window_ms)};
        } else if (key == "replicas") {
            // replicas must lie from 1 to 5; 0 is refused like 6.
            e = read_u64(*value, out.replicas);
            if (!e && (out.replicas < 1 || out.replicas > 5))
                e = MapError{value->source(), fmt::format("invalid value: integer `{}`, expected a replica count from 1 to 5",
                                                          out.replicas)};
        } else {
            e = other_key(*table, "nats", key, unknown);
        }
        if (e) return e;
    }
    // With both missing, url is reported first.
    if (!have_url) return missing_field(node.source(), "url");
    if (!have_role) return missing_field(node.source(), "role");
    return std::nullopt;
}

// Syntax errors from toml::parse arrive as exceptions and are rendered at their source region;
// mapping errors come back as MapError and are rendered the same way.
Result<Config> parse_config(std::string_view doc) {
    toml::table root;
    try {
        root = toml::parse(doc);
    } catch (const toml::parse_error& e) {
        return Error(toml_error(doc, e.source(), e.description()));
    }

    // config starts from Config's own defaults; only keys present in the file overwrite them.
    Config config;
    // The server and history nodes are kept so that the checks after the walk can point at those
    // tables.
    const toml::node* server = nullptr;
    const toml::node* history = nullptr;
    bool have_ipc = false;
    // Top-level keys are walked in document order and the first error is returned, so a fault
    // earlier in the file wins over one in a later table.
    for (const auto& [key, value] : in_document_order(root)) {
        std::optional<MapError> e;
        if (key == "server") {
            e = read_server(*value, config.server, have_ipc, config.unknown_keys);
            server = value;
        } else if (key == "logging") {
            e = read_logging(*value, config.logging, config.unknown_keys);
        } else if (key == "history") {
            // emplace creates the optional table before reading, so its presence afterwards marks
            // that the file has the table.
            e = read_history(*value, config.history.emplace(), config.unknown_keys);
            history = value;
        } else if (key == "nats") {
            e = read_nats(*value, config.nats.emplace(), config.unknown_keys);
        } else {
            // At the top level other_key never fails, so unknown top-level keys are only
            // collected.
            e = other_key(root, "", key, config.unknown_keys);
        }
        if (e) return Error(toml_error(doc, e->where, e->description));
    }
    if (!server) {
        // Nothing in the file to point at: the report points at its start.
        toml::source_region start{{1, 1}, {1, 1}, nullptr};
        return Error(toml_error(doc, start, "missing field `server`"));
    }
    // A node whose source is the NATS stream has no translator link.
    if (!have_ipc && !(config.nats && config.nats->role == Nats::Role::subscribe))
        return Error(toml_error(doc, server->source(), "missing field `ipc_socket_path`"));
    // With the NATS stream, cursors are served from the stream; a local history would be a
    // second, disagreeing record of the same events.
    if (config.nats && config.history)
        return Error(toml_error(doc, history->source(),
                                "`history` cannot be set together with `nats`: cursors are served from the NATS stream"));
    return config;
}

// The path as text, every ill-formed UTF-8 sequence shown as U+FFFD.
std::string display_path(const std::filesystem::path& path) {
    std::string out;
    core::utf8::append_lossy(out, path.native());
    return out;
}

}  // namespace

// Returns the parsed Args, or the exit status when the run should end here: 0 after help or
// version, 2 after a usage error.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv,
                                           const char* env_config, std::ostream& out,
                                           std::ostream& err) {
    const std::string name = invoked_name(argc, argv);

    // CLI11 only splits the words; every text the user sees is written here, so the
    // parser's own help flag, version flag and formatter are off.
    CLI::App app{"vantrel server", std::string(kProgram)};
    // With CLI11's own help and version flags off, -h and -V are plain flags read below.
    app.set_help_flag();
    app.set_version_flag();
    app.allow_extras(true);  // collected and reported below, first one named
    std::vector<std::string> config_values;
    // expected(0, 1) lets a valueless --config parse, so the empty-value check below gives its own
    // message; TakeAll keeps every occurrence, so a repeat is caught by count().
    auto* config_opt = app.add_option("--config", config_values)
                           ->type_size(1)
                           ->expected(0, 1)
                           ->allow_extra_args(false)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    bool help = false;
    bool version = false;
    bool check = false;
    app.add_flag("-h,--help", help);
    app.add_flag("--check-config", check);
    app.add_flag("-V,--version", version);

    // CLI11 takes the words after the program name in reverse order.
    std::vector<std::string> words;
    // A null argv entry becomes an empty word.
    for (int i = argc - 1; i >= 1; --i) words.emplace_back(argv[i] ? argv[i] : "");
    try {
        app.parse(std::move(words));
    } catch (const CLI::ParseError& e) {
        // Any parser error is a usage error with exit status 2, carrying CLI11's message.
        return usage_error(err, e.what(), name);
    }

    // Help and version are checked before everything else, so "--help --config" with no value
    // still prints help.
    if (help) {
        print_help(out, name, env_config);
        return 0;
    }
    if (version) {
        out << kProgram << ' ' << VANTREL_VERSION << '\n';
        return 0;
    }
    // `--config` alone, `--config=` and `--config` followed by another option all leave an
    // empty value: a configuration path is never empty.
    if (std::any_of(config_values.begin(), config_values.end(), [](const auto& v) { return v.empty(); }))
        return usage_error(err, "a value is required for '--config <CONFIG>' but none was supplied", name);
    // Checked after the empty-value test, so "--config --config x" reports the missing value
    // rather than the repeat.
    if (config_opt->count() > 1)
        return usage_error(err, "the argument '--config <CONFIG>' cannot be used multiple times", name);
    // remaining() holds the words CLI11 did not match, kept because allow_extras is on.
    std::vector<std::string> extras = app.remaining();
    // Only the first "--" is dropped; a second one is reported as unexpected.
    if (auto dashes = std::find(extras.begin(), extras.end(), "--"); dashes != extras.end())
        extras.erase(dashes);  // the end-of-options marker itself is accepted
    if (!extras.empty())
        return usage_error(err, fmt::format("unexpected argument '{}' found", extras.front()), name);

    // The command line wins over the environment, and an empty environment value counts as unset.
    if (!config_values.empty()) return Args{config_values.front(), check};
    if (env_config != nullptr && *env_config != '\0') return Args{env_config, check};
    return usage_error(err, "the following required arguments were not provided:\n  --config <CONFIG>", name);
}

// Every failure, whether reading, UTF-8 or TOML, is wrapped with the context naming the file.
Result<Config> load_config(const std::filesystem::path& path) {
    // The context text is built only when an error needs it.
    auto context = [&] { return "load config from " + display_path(path); };
    auto text = read_whole_file(path);
    if (!text) return std::move(text).error().context(context());
    // UTF-8 is checked before parsing, so an invalid file gets this message instead of a parse
    // error.
    if (!core::utf8::is_valid(*text)) return Error("stream did not contain valid UTF-8").context(context());
    auto config = parse_config(*text);
    if (!config) return std::move(config).error().context(context());
    return config;
}

// One setting per key the mapping knows, in a fixed order: strings quoted, numbers bare, and every
// key of an absent history or nats table shown as (none).
std::vector<Setting> settings_of(const Config& c) {
    auto quoted = [](std::string_view s) {
        std::string out;
        core::append_quoted(out, s);
        return out;
    };
    auto num = [](std::uint64_t v) { return std::to_string(v); };
    const std::string none = "(none)";
    const auto& v = c.server;
    std::vector<Setting> out = {
        {"server.ipc_socket_path", quoted(v.ipc_socket_path)},
        {"server.ws_bind", quoted(v.ws_bind)},
        {"server.max_subscribers", num(v.max_subscribers)},
        {"server.per_subscriber_buffer", num(v.per_subscriber_buffer)},
        {"server.drain_secs", num(v.drain_secs)},
        {"server.tcp_keepalive_secs", num(v.tcp_keepalive_secs)},
        {"server.replay_stall_secs", num(v.replay_stall_secs)},
        {"server.hello_timeout_secs", num(v.hello_timeout_secs)},
        {"server.max_options_bytes", num(v.max_options_bytes)},
        {"server.max_wanted_dids", num(v.max_wanted_dids)},
        {"server.max_wanted_collections", num(v.max_wanted_collections)},
        {"server.max_option_changes_per_sec", num(v.max_option_changes_per_sec)},
        {"server.option_changes_burst", num(v.option_changes_burst)},
        {"server.max_filter_bytes", num(v.max_filter_bytes)},
        {"server.max_subscribers_per_ip", num(v.max_subscribers_per_ip)},
        {"server.max_new_subscribers_per_sec", num(v.max_new_subscribers_per_sec)},
        {"server.ipv6_prefix_length", num(v.ipv6_prefix_length)},
        {"server.proxy_protocol", v.proxy_protocol ? "true" : "false"},
        {"server.metrics.bind", quoted(v.metrics.bind)},
        {"logging.level", quoted(c.logging.level)},
        {"logging.format", quoted(c.logging.format)},
        {"history.path", c.history ? quoted(c.history->path) : none},
        {"history.max_age_secs", c.history ? num(c.history->max_age_secs) : none},
        {"history.max_bytes", c.history ? num(c.history->max_bytes) : none},
        {"nats.url", c.nats ? quoted(c.nats->url) : none},
        {"nats.role", c.nats ? quoted(c.nats->role == Nats::Role::publish ? "publish" : "subscribe") : none},
        {"nats.stream", c.nats ? quoted(c.nats->stream) : none},
        {"nats.subject", c.nats ? quoted(c.nats->subject) : none},
        {"nats.max_age_secs", c.nats ? num(c.nats->max_age_secs) : none},
        {"nats.max_bytes", c.nats ? num(c.nats->max_bytes) : none},
        {"nats.replicas", c.nats ? num(c.nats->replicas) : none},
        {"nats.state_dir", c.nats ? quoted(c.nats->state_dir) : none},
        {"nats.batch_window_ms", c.nats ? num(c.nats->batch_window_ms) : none},
    };
    return out;
}

// The first link of the chain heads the report; every later one is listed under "Caused by:" with
// each of its lines indented four spaces, so a multi-line TOML snippet stays aligned.
std::string format_startup_error(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        for (std::size_t i = 1; i < chain.size(); ++i) {
            std::string_view cause = chain[i];
            // Splits a cause at each newline; a cause ending in a newline leaves one more, empty,
            // indented line.
            for (;;) {
                auto nl = cause.find('\n');
                out += "    ";
                out += cause.substr(0, nl);
                out += '\n';
                if (nl == std::string_view::npos) break;
                cause.remove_prefix(nl + 1);
            }
        }
    }
    return out;
}

}  // namespace vantrel::config
