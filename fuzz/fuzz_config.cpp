// Fuzzes load_config with arbitrary file contents.
//
// The input is written to a file of this process's own ($TMPDIR or /tmp) and loaded from
// there, as the server does. A file that does not load gives the chain ["load config from
// <path>", cause], the cause being the UTF-8 text for a file that is not UTF-8 and a TOML
// report otherwise, and format_startup_error prints every line of it indented by four
// spaces. A file that loads is valid UTF-8 and valid TOML, and each of the eight settings
// is the document's value where the key is given and the default where it is not, the
// document being read here with the TOML reader directly.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <toml++/toml.h>

#include "server/config.hpp"

namespace {

namespace config = vantrel::config;

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "invariant broken: %s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(),
                 int(b.size()), b.data());
    std::abort();
}

const std::string& scratch_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = (dir && *dir ? dir : "/tmp") + std::string("/vantrel-fuzz-config-") +
                        std::to_string(::getpid()) + ".toml";
        std::atexit([] { ::unlink(scratch_path().c_str()); });
        return p;
    }();
    return path;
}

void write_file(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot open the scratch file", path);
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) fail("cannot write the scratch file", path);
        text.remove_prefix(std::size_t(n));
    }
    ::close(fd);
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = s[i];
        const int extra = b < 0x80             ? 0
                          : (b & 0xE0) == 0xC0 ? 1
                          : (b & 0xF0) == 0xE0 ? 2
                          : (b & 0xF8) == 0xF0 ? 3
                                               : -1;
        if (extra < 0 || i + std::size_t(extra) >= s.size()) return false;
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < shortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += 1 + extra;
    }
    return true;
}

void check_failure(const vantrel::Error& error, std::string_view text) {
    const auto& chain = error.chain();
    const std::string context = "load config from " + scratch_path();
    if (chain.size() != 2 || chain[0] != context)
        fail("error chain is not [context, cause]", chain[0], text);
    const std::string& cause = chain[1];
    if (!valid_utf8(text)) {
        if (cause != "stream did not contain valid UTF-8") fail("wrong cause for bad UTF-8", cause);
    } else {
        if (cause.rfind("TOML parse error at line ", 0) != 0)
            fail("cause is no TOML report", cause, text);
        // The reported line lies inside the document.
        const unsigned long line = std::strtoul(cause.c_str() + 25, nullptr, 10);
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        if (line < 1 || line > lines) fail("TOML report points outside the document", cause, text);
    }

    const std::string report = config::format_startup_error(error);
    const std::string head = "Error: " + context + "\n\nCaused by:\n";
    if (report.rfind(head, 0) != 0) fail("report does not open with the context", report);
    std::string_view rest = std::string_view(report).substr(head.size());
    std::string_view want = cause;
    for (;;) {  // each cause line, indented, then a newline
        const auto nl = want.find('\n');
        const std::string_view line = want.substr(0, nl);
        if (rest.substr(0, 4) != "    " || rest.substr(4, line.size()) != line ||
            rest.substr(4 + line.size(), 1) != "\n")
            fail("cause line not indented by four spaces", report, cause);
        rest.remove_prefix(4 + line.size() + 1);
        if (nl == std::string_view::npos) break;
        want.remove_prefix(nl + 1);
    }
    if (!rest.empty()) fail("report goes on after the cause", report);
}

template <class T>
void expect(const toml::node_view<const toml::node>& node, const T& got, const T& fallback,
            const char* key, std::string_view text) {
    if (!node) {
        if (got != fallback) fail("absent key without its default", key, text);
        return;
    }
    const auto value = node.value_exact<
        std::conditional_t<std::is_same_v<T, std::string>, std::string, std::int64_t>>();
    if (!value) fail("loaded a value of the wrong type", key, text);
    if constexpr (std::is_same_v<T, std::string>) {
        if (*value != got) fail("loaded value differs from the document", key, text);
    } else {
        if (*value < 0 || T(*value) != got)
            fail("loaded value differs from the document", key, text);
    }
}

void check_success(const config::Config& c, std::string_view text) {
    if (!valid_utf8(text)) fail("a file that is not UTF-8 loaded", text);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        fail("loaded, but is no TOML document", e.description(), text);
    }
    const toml::node_view<const toml::node> doc(root);
    const auto server = doc["server"];
    if (!server.is_table()) fail("loaded without a [server] table", text);
    if (!server["ipc_socket_path"] || !server["ws_bind"])
        fail("loaded without a required key", text);
    expect<std::string>(server["ipc_socket_path"], c.server.ipc_socket_path, "", "ipc_socket_path",
                        text);
    expect<std::string>(server["ws_bind"], c.server.ws_bind, "", "ws_bind", text);
    expect<std::uint64_t>(server["max_subscribers"], c.server.max_subscribers, 100,
                          "max_subscribers", text);
    expect<std::uint64_t>(server["per_subscriber_buffer"], c.server.per_subscriber_buffer, 1000,
                          "per_subscriber_buffer", text);
    expect<std::string>(server["metrics"]["bind"], c.server.metrics.bind, "127.0.0.1:9002", "bind",
                        text);
    expect<std::string>(doc["logging"]["level"], c.logging.level, "info", "level", text);
    expect<std::string>(doc["logging"]["format"], c.logging.format, "pretty", "format", text);
    // The same, without the TOML reader: a text that never names `bind` (no escapes either)
    // leaves the metrics address at its default.
    if (text.find("bind") == std::string_view::npos && text.find('\\') == std::string_view::npos &&
        c.server.metrics.bind != "127.0.0.1:9002")
        fail("metrics bind is not the default", c.server.metrics.bind, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    write_file(scratch_path(), text);
    auto loaded = config::load_config(scratch_path());
    if (loaded)
        check_success(*loaded, text);
    else
        check_failure(loaded.error(), text);
    return 0;
}
