/*
 * Checks what a loaded configuration leaves to start-up without binding, creating or opening
 * anything: both listen addresses, the history directory and the NATS server URLs. Each check
 * returns an optional Error; check_config gathers every problem instead of stopping at the first,
 * and run_check_config loads the file, prints warnings and problems to err and turns the outcome
 * into an exit status.
 */
#include "core/escape.hpp"
#include "server/check_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <string_view>

#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "server/http.hpp"
#include "server/logging.hpp"

namespace vantrel::config {

namespace {

std::string in_quotes(std::string_view s) {
    std::string out;
    core::append_quoted(out, s);
    return out;
}

// Defers to http::split_host_port; on failure the error names the key and shows the value quoted.
std::optional<Error> check_bind(std::string_view key, const std::string& bind) {
    std::string host, port;
    if (http::split_host_port(bind, host, port)) return std::nullopt;
    return Error("invalid socket address: expected host:port, such as 127.0.0.1:6008 or [::1]:6008")
        .context("listen on " + std::string(key) + " = " + in_quotes(bind));
}

// The files LMDB keeps in the store's directory.
constexpr const char* kStoreFiles[] = {"data.mdb", "lock.mdb"};

// Whether the store's directory could be opened: it is a directory the server may read and
// write, with store files it may read and write; or it is missing and could be created (its
// nearest existing ancestor is a directory the server may write).
std::optional<Error> check_history_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return Error(core::os_error_text(errno));
        // Walks up to the nearest existing ancestor; a path without a parent, or a root that is
        // its own parent, falls back to ".". For "a/b/c" with nothing existing it tries "a/b",
        // then "a", then ".".
        std::filesystem::path parent = dir;
        for (;;) {
            parent = parent.has_parent_path() && parent.parent_path() != parent ? parent.parent_path() : ".";
            if (::stat(parent.c_str(), &st) == 0) break;
            // Any error other than a missing entry, or a missing ".", ends the walk with that
            // error.
            if (errno != ENOENT || parent == ".") return Error(core::os_error_text(errno));
        }
        if (!S_ISDIR(st.st_mode)) return Error(core::os_error_text(ENOTDIR));
        // Creating the directory needs write and search permission on that ancestor.
        if (::access(parent.c_str(), W_OK | X_OK) != 0)
            return Error(core::os_error_text(errno)).context("create it in " + parent.string());
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return Error(core::os_error_text(ENOTDIR));
    // The store needs to list, read and write in the directory itself.
    if (::access(dir.c_str(), R_OK | W_OK | X_OK) != 0) return Error(core::os_error_text(errno));
    for (const char* name : kStoreFiles) {
        const auto file = dir / name;
        if (::stat(file.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;  // made at the first start
            return Error(core::os_error_text(errno)).context(name);
        }
        if (!S_ISREG(st.st_mode)) return Error("not a regular file").context(name);
        if (::access(file.c_str(), R_OK | W_OK) != 0) return Error(core::os_error_text(errno)).context(name);
    }
    return std::nullopt;
}

// One server URL of nats.url: [nats:// or tls://][user[:password]@]host[:port].
std::optional<std::string> bad_nats_url(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        const auto name = rest.substr(0, scheme);
        if (name != "nats" && name != "tls") return "unknown scheme, expected nats:// or tls://";
        rest.remove_prefix(scheme + 3);
    }
    // rfind, so a password holding '@' is not taken for the host: only the text after the last '@'
    // is checked.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host = rest;
    // A colon counts as the port separator only when no ']' follows it, so a bare "[::1]" keeps
    // its colons while "[::1]:4222" splits at the last one.
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
        host = rest.substr(0, colon);
        const auto port = rest.substr(colon + 1);
        // At most five digits, so stoul cannot throw or overflow, and then at most 65535: "99999"
        // passes the length test and is refused here.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoul(std::string(port)) > 65535)
            return "invalid port, expected a number up to 65535";
    }
    // For example "user@:4222" leaves an empty host, and "[]" an empty bracket pair.
    if (host.empty() || host == "[]") return "no host";
    if (host.find_first_of(" /?#") != std::string_view::npos) return "invalid host";
    return std::nullopt;
}

std::optional<Error> check_nats_urls(const std::string& urls) {
    std::string_view list = urls;
    for (;;) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        // Items are trimmed of spaces and empty ones skipped, so "a, ,b" checks only a and b; the
        // first bad item is reported together with the whole setting.
        if (!item.empty())
            if (auto bad = bad_nats_url(item))
                return Error("server URL " + in_quotes(item) + ": " + *bad).context("connect to nats.url = " + in_quotes(urls));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

}  // namespace

// Every check runs and each problem is kept, so one run reports all of them; history and NATS are
// checked only when their tables are present.
std::vector<Error> check_config(const Config& config) {
    std::vector<Error> problems;
    if (auto e = check_bind("server.ws_bind", config.server.ws_bind)) problems.push_back(std::move(*e));
    if (auto e = check_bind("server.metrics.bind", config.server.metrics.bind)) problems.push_back(std::move(*e));
    if (config.history)
        if (auto e = check_history_dir(config.history->path))
            problems.push_back(std::move(*e).context("open history at " + config.history->path));
    if (config.nats)
        if (auto e = check_nats_urls(config.nats->url)) problems.push_back(std::move(*e));
    return problems;
}

int run_check_config(const std::filesystem::path& path, std::ostream& out, std::ostream& err) {
    auto loaded = load_config(path);
    // A file that does not load gets only the load error and exit status 1; the later checks need
    // a loaded configuration.
    if (!loaded) {
        err << format_startup_error(loaded.error());
        return 1;
    }
    // Keys are shown as the file writes them: a key with other characters than letters,
    // digits, `_` and `-` is quoted, its control characters escaped.
    for (const auto& key : loaded->unknown_keys) err << "warning: unknown configuration key ignored key=" << key << '\n';
    const auto problems = check_config(*loaded);
    // Each problem after the first is preceded by an empty line, so every report stands apart.
    for (std::size_t i = 0; i < problems.size(); ++i) err << (i ? "\n" : "") << format_startup_error(problems[i]);
    if (!problems.empty()) return 1;
    std::string shown;
    // The path is converted lossily to UTF-8, so a path with ill-formed bytes still prints.
    core::utf8::append_lossy(shown, path.native());
    out << "configuration ok: " << shown << '\n';
    return 0;
}

}  // namespace vantrel::config
