/*
 * Tests the logging layer: filter directives parsed strictly and leniently, options built from the
 * config's logging section with an environment override and a colour switch, exact text and JSON
 * lines, and the process-wide installed destination. Filter and option cases are checked through
 * filter.enabled(level, target) probes, and option warnings are captured in a string stream. Line
 * cases call format_line with a fixed time, so every byte can be compared. The Installed fixture
 * calls reset_for_tests around each test and sends output through a pipe, whose write end must be
 * closed before the read end can reach end of file.
 */
#include "server/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string_view>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/decode.hpp"
#include "server/config.hpp"

namespace vantrel::log {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// A target outside the server's prefix, used to see what a general level alone decides for targets
// that no directive names.
constexpr std::string_view kOther = "hyper::proto";

// ---------------------------------------------------------------------------------------
// Filter

struct Probe {
    // One question put to a filter: the level and target given to enabled, and the answer it must
    // return.
    Level level;
    std::string_view target;
    bool passes;
};

// Every directive string here must parse strictly; the probes then pin how the parsed filter
// decides.
struct FilterCase {
    std::string_view directives;
    std::vector<Probe> probes;
};

// Example: under "warn,vantrel_server::ws_server=debug", debug on ws_server passes because its own
// directive says debug, but debug on ipc_client falls back to the general warn and fails, while
// warn on ipc_client passes. Under "vantrel_server=off", the server's targets are silenced, yet a
// general info still passes for other targets.
const FilterCase filter_cases[] = {
    {"info", {{Level::info, kServer, true}, {Level::debug, kServer, false}, {Level::error, kOther, true}}},
    {"warn,vantrel_server::ws_server=debug",
     {{Level::debug, kWsServer, true}, {Level::trace, kWsServer, false}, {Level::debug, kIpcClient, false},
      {Level::warn, kIpcClient, true}, {Level::info, kServer, false}}},
    // The longest matching target decides, whatever the order of the directives.
    {"vantrel_server::ipc_client=trace,vantrel_server=error",
     {{Level::trace, kIpcClient, true}, {Level::warn, kWsServer, false}, {Level::error, kServer, true}}},
    // No general level: only the named targets pass.
    {"vantrel_server=debug",
     {{Level::debug, kServer, true}, {Level::debug, kWsServer, true}, {Level::debug, kIpcClient, true},
      {Level::trace, kIpcClient, false}, {Level::error, kOther, false}}},
    // A bare word that is not a level name is a target: a typo of a level silences the rest.
    {"vantrel_server", {{Level::trace, kWsServer, true}, {Level::error, kOther, false}}},
    {"warning", {{Level::trace, "warning::x", true}, {Level::error, kServer, false}}},
    // Prefixes are plain string prefixes.
    {"vantrel=debug", {{Level::debug, kServer, true}, {Level::trace, kServer, false}}},
    {"off", {{Level::error, kServer, false}}},
    {"info,vantrel_server=off", {{Level::error, kServer, false}, {Level::info, kOther, true}}},
    {"DeBuG", {{Level::debug, kOther, true}, {Level::trace, kOther, false}}},
    // A later directive for the same target replaces the earlier one.
    {"debug,info", {{Level::debug, kServer, false}, {Level::info, kServer, true}}},
    {"vantrel_server=trace,vantrel_server=warn", {{Level::info, kServer, false}, {Level::warn, kServer, true}}},
    {" info , vantrel_server = debug ,", {{Level::debug, kServer, true}, {Level::debug, kOther, false}}},
    {"", {{Level::error, kServer, false}}},
};

TEST(Filter, DecidesByLongestPrefixThenGeneralLevel) {
    for (const auto& c : filter_cases) {
        SCOPED_TRACE(c.directives);
        // parse_strict returns an expected-like result; on failure the assertion prints its
        // message and skips this case's probes.
        auto filter = Filter::parse_strict(c.directives);
        ASSERT_TRUE(filter) << filter.error().message();
        for (const auto& p : c.probes) {
            // Level is traced as its integer value, so a failing probe names the level and target
            // together.
            SCOPED_TRACE(std::string(p.target) + " level " + std::to_string(static_cast<int>(p.level)));
            EXPECT_EQ(filter->enabled(p.level, p.target), p.passes);
        }
    }
}

// The shared tail of every warning for a directive whose level is not a level name; the lenient
// and option cases reuse this wording.
constexpr std::string_view kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\"";

// A directive string, the warnings lenient parsing must produce for it in order, and one probe on
// the filter that lenient parsing returns.
struct LenientCase {
    std::string_view directives;
    std::vector<std::string> warnings;  // empty: strict parsing succeeds as well
    Probe probe;                        // on the lenient result
};

// Example: in "warn,a b,=info,x[span]=debug" each of the three bad items is dropped with its own
// warning, and the surviving "warn" still lets warn on the server through. In ",,warn," the empty
// items are skipped silently, so strict parsing accepts it too.
const LenientCase lenient_cases[] = {
    {"info,vantrel_server=verbose",
     {"ignoring `vantrel_server=verbose`: " + std::string(kLevelReason)},
     {Level::info, kServer, true}},
    {"warn,a b,=info,x[span]=debug",
     {"ignoring `a b`: invalid filter directive", "ignoring `=info`: invalid filter directive",
      "ignoring `x[span]=debug`: invalid filter directive"},
     {Level::warn, kServer, true}},
    {"vantrel server", {"ignoring `vantrel server`: invalid filter directive"}, {Level::error, kServer, false}},
    {",,warn,", {}, {Level::warn, kOther, true}},
};

TEST(Filter, StrictRejectsWhatLenientSkipsWithAWarning) {
    for (const auto& c : lenient_cases) {
        SCOPED_TRACE(c.directives);
        // Strict parsing must succeed exactly when no warnings are expected, so strict fails on
        // every item that lenient skips.
        EXPECT_EQ(static_cast<bool>(Filter::parse_strict(c.directives)), c.warnings.empty());
        std::vector<std::string> warnings;
        // parse_lenient always yields a Filter and appends one warning per skipped item to the
        // vector it is given.
        Filter filter = Filter::parse_lenient(c.directives, warnings);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(filter.enabled(c.probe.level, c.probe.target), c.probe.passes);
    }
}

// ---------------------------------------------------------------------------------------
// Options from [logging] and the environment

struct OptionsCase {
    std::string_view name;
    config::Logging logging;
    const char* env_filter;  // VANTREL_LOG
    // nullptr means NO_COLOR is unset, which the cases keep apart from set but empty.
    const char* no_color;
    // Checked on the returned options' filter, after any override and fallback have been applied.
    std::vector<Probe> probes;
    // The expected json and colour flags of the result.
    bool json;
    bool colour;
    // Everything make_log_options must write to its error stream, each warning ending in a
    // newline; empty means silence.
    std::string_view warnings;
};

// Example: level "warning" parses as a bare target named warning, which sets nothing for the
// server, so the options fall back to "info" with a warning, and info on the server passes while
// debug does not. An environment override replaces the configured level outright; one that fails
// to parse, or that names no server level, is dropped without a word. Only a non-empty NO_COLOR
// turns colour off, and JSON output is never coloured.
const OptionsCase options_cases[] = {
    {"level warn", {"warn", "pretty"}, nullptr, nullptr,
     {{Level::info, kServer, false}, {Level::warn, kServer, true}}, false, true, ""},
    {"override replaces level", {"warn", "pretty"}, "debug", nullptr,
     {{Level::debug, kIpcClient, true}, {Level::debug, kOther, true}}, false, true, ""},
    {"override naming only the server", {"info", "pretty"}, "vantrel_server=debug", nullptr,
     {{Level::debug, kWsServer, true}, {Level::info, kOther, false}}, false, true, ""},
    {"bad override ignored silently", {"info", "pretty"}, "vantrel_server=loud", nullptr,
     {{Level::info, kServer, true}, {Level::debug, kServer, false}}, false, true, ""},
    {"non-UTF-8 override ignored", {"warn", "pretty"}, "debug,\xff", nullptr,
     {{Level::info, kServer, false}}, false, true, ""},
    {"bad item in level reported", {"info,vantrel_server=loud", "pretty"}, nullptr, nullptr,
     {{Level::info, kServer, true}},
     false, true, "ignoring `vantrel_server=loud`: error parsing level filter: expected one of \"off\", "
                  "\"error\", \"warn\", \"info\", \"debug\", \"trace\"\n"},
    // A level that decides nothing for the server would silence it, errors included.
    {"misspelt level", {"warning", "pretty"}, nullptr, nullptr,
     {{Level::info, kServer, true}, {Level::debug, kServer, false}, {Level::error, kWsServer, true}}, false, true,
     "logging.level \"warning\" sets no level for the server's logs (levels: off, error, warn, info, debug, trace); "
     "using \"info\"\n"},
    {"unknown level", {"verbose", "pretty"}, nullptr, nullptr, {{Level::info, kNats, true}}, false, true,
     "logging.level \"verbose\" sets no level for the server's logs (levels: off, error, warn, info, debug, trace); "
     "using \"info\"\n"},
    {"nothing parses", {"a b,x=loud", "pretty"}, nullptr, nullptr, {{Level::info, kServer, true}}, false, true,
     "ignoring `a b`: invalid filter directive\n"
     "ignoring `x=loud`: error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
     "\"debug\", \"trace\"\n"
     "logging.level \"a b,x=loud\" sets no level for the server's logs (levels: off, error, warn, info, debug, "
     "trace); using \"info\"\n"},
    {"empty level", {"", "pretty"}, nullptr, nullptr, {{Level::info, kServer, true}}, false, true,
     "logging.level \"\" sets no level for the server's logs (levels: off, error, warn, info, debug, trace); "
     "using \"info\"\n"},
    {"other targets only", {"hyper=debug", "pretty"}, nullptr, nullptr, {{Level::info, kServer, true}}, false, true,
     "logging.level \"hyper=debug\" sets no level for the server's logs (levels: off, error, warn, info, debug, "
     "trace); using \"info\"\n"},
    // Silence asked for is silence.
    {"off", {"off", "pretty"}, nullptr, nullptr, {{Level::error, kServer, false}}, false, true, ""},
    {"one of the server's targets", {"vantrel_server::nats=debug", "pretty"}, nullptr, nullptr,
     {{Level::debug, kNats, true}, {Level::error, kServer, false}}, false, true, ""},
    {"misspelt override dropped", {"warn", "pretty"}, "warning", nullptr,
     {{Level::warn, kServer, true}, {Level::info, kServer, false}}, false, true, ""},
    {"JSON in upper case is text", {"info", "JSON"}, nullptr, nullptr, {}, false, true, ""},
    {"json never coloured", {"info", "json"}, nullptr, nullptr, {}, true, false, ""},
    {"NO_COLOR set", {"info", "pretty"}, nullptr, "1", {}, false, false, ""},
    {"NO_COLOR empty", {"info", "pretty"}, nullptr, "", {}, false, true, ""},
};

TEST(MakeLogOptions, AppliesOverrideFallbackColourAndFormat) {
    for (const auto& c : options_cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        // Warnings go to the stream passed in rather than to stderr, which lets each case compare
        // them exactly.
        LogOptions o = make_log_options(c.logging, c.env_filter, c.no_color, err);
        EXPECT_EQ(err.str(), c.warnings);
        EXPECT_EQ(o.json, c.json);
        EXPECT_EQ(o.colour, c.colour);
        // Every case expects output on descriptor 1, standard output.
        EXPECT_EQ(o.fd, 1);
        for (const auto& p : c.probes) EXPECT_EQ(o.filter.enabled(p.level, p.target), p.passes) << p.target;
    }
}

// ---------------------------------------------------------------------------------------
// Line formats

const system_clock::time_point kWhen =
    sys_days{year{2026} / 12 / 15} + 13h + 50min + 38s + 123456us;

// Options (json, colour), the call site's level, target and message, the fields, and the exact
// line expected, trailing newline included.
struct LineCase {
    std::string_view name;
    bool json;
    bool colour;
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view line;
};

const LineCase line_cases[] = {
    {"start-up event", false, false, Level::info, kServer, "vantrel-server starting",
     {text("ipc", "/tmp/x.sock"), text("ws_bind", "0.0.0.0:6008"), flag("dict_available", true)},
     "2026-12-15T13:50:38.123456Z  INFO vantrel_server: vantrel-server starting ipc=\"/tmp/x.sock\" "
     "ws_bind=\"0.0.0.0:6008\" dict_available=true\n"},
    {"text quoted, display bare", false, false, Level::error, kServer, "task exited with error",
     {text("task", "ws_server"), display("err", "bind 0.0.0.0:6008: Address in use")},
     "2026-12-15T13:50:38.123456Z ERROR vantrel_server: task exited with error task=\"ws_server\" "
     "err=bind 0.0.0.0:6008: Address in use\n"},
    {"numbers and level padding", false, false, Level::warn, kIpcClient, "m",
     {num("lag", -3), unum("consecutive_failures", 18446744073709551615u), flag("compress", false)},
     "2026-12-15T13:50:38.123456Z  WARN vantrel_server::ipc_client: m lag=-3 "
     "consecutive_failures=18446744073709551615 compress=false\n"},
    {"text escapes", false, false, Level::trace, kWsServer, "m",
     {text("path", "a\"b\\c\nd\re\tf\x01g\x7f" "h\0i"sv), text("bad", "x\xffy")},
     "2026-12-15T13:50:38.123456Z TRACE vantrel_server::ws_server: m "
     "path=\"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\u{7f}h\\0i\" bad=\"x\xEF\xBF\xBDy\"\n"},
    {"no fields", false, false, Level::debug, kServer, "SIGINT received, shutting down", {},
     "2026-12-15T13:50:38.123456Z DEBUG vantrel_server: SIGINT received, shutting down\n"},
    {"colour", false, true, Level::info, kServer, "subscriber connected",
     {text("compress", "yes"), num("lag", 1)},
     "\x1b[2m2026-12-15T13:50:38.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvantrel_server:\x1b[0m "
     "subscriber connected \x1b[3mcompress\x1b[0m\x1b[2m=\x1b[0m\"yes\" "
     "\x1b[3mlag\x1b[0m\x1b[2m=\x1b[0m1\n"},
    {"json start-up event", true, false, Level::info, kServer, "vantrel-server starting",
     {text("ipc", "/tmp/x.sock"), text("ws_bind", "0.0.0.0:6008"), flag("dict_available", true)},
     "{\"timestamp\":\"2026-12-15T13:50:38.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":"
     "\"vantrel-server starting\",\"ipc\":\"/tmp/x.sock\",\"ws_bind\":\"0.0.0.0:6008\","
     "\"dict_available\":true},\"target\":\"vantrel_server\"}\n"},
    {"json ignores colour, escapes exactly", true, true, Level::warn, kWsServer, "m",
     {display("err", "a\"b\\c\n\x01\x7f/\xc3\xa9"), num("lag", -1), unum("n", 7), flag("b", false),
      text("bad", "\xe2\x82")},
     "{\"timestamp\":\"2026-12-15T13:50:38.123456Z\",\"level\":\"WARN\",\"fields\":{\"message\":\"m\","
     "\"err\":\"a\\\"b\\\\c\\n\\u0001\x7f/\xc3\xa9\",\"lag\":-1,\"n\":7,\"b\":false,"
     "\"bad\":\"\xEF\xBF\xBD\"},\"target\":\"vantrel_server::ws_server\"}\n"},
};

// The fixed time kWhen keeps each expected line byte for byte stable.
TEST(FormatLine, TextAndJsonExact) {
    for (const auto& c : line_cases) {
        SCOPED_TRACE(c.name);
        LogOptions options;
        options.json = c.json;
        options.colour = c.colour;
        // A call site carries the level, target and message; the fields are passed separately.
        const CallSite site{c.level, c.target, c.message};
        EXPECT_EQ(format_line(options, site, c.fields, kWhen), c.line);
    }
}

// Whatever reaches a text line from outside, controls are escaped: no value can end the line
// early and start one that reads like another event, and no ESC reaches the terminal.
TEST(FormatLine, TextLinesEscapeEveryControlCharacter) {
    // A value holding a newline followed by text shaped like a genuine log line.
    const std::string_view forged =
        "x\n2026-12-15T13:50:38.123456Z  INFO vantrel_server: subscriber disconnected";
    // Same shape as LineCase, but without json or a level: each case is an info line in text
    // format.
    const struct {
        std::string_view name;
        bool colour;
        std::string_view target;
        std::string_view message;
        std::vector<Field> fields;
        std::string_view line;
    } cases[] = {
        {"forged line in a displayed value", false, kServer, "m", {display("err", forged)},
         "2026-12-15T13:50:38.123456Z  INFO vantrel_server: m err=x\\n2026-12-15T13:50:38.123456Z  "
         "INFO vantrel_server: subscriber disconnected\n"},
        {"forged line in a message", false, kServer, forged, {},
         "2026-12-15T13:50:38.123456Z  INFO vantrel_server: x\\n2026-12-15T13:50:38.123456Z  "
         "INFO vantrel_server: subscriber disconnected\n"},
        // Bare text escapes controls only: quotes and backslashes stay as written.
        {"every kind of control, bare", false, kServer, "a\r\n\tb\0c\x01\x1b[2J\x7f\xc2\x9b\\\"d"sv,
         {display("err", "\x1b]0;title\x07\xc2\x85|\xff|\xc3\xa9")},
         "2026-12-15T13:50:38.123456Z  INFO vantrel_server: a\\r\\n\\tb\\0c\\u{1}\\u{1b}[2J\\u{7f}\\u{9b}"
         "\\\"d err=\\u{1b}]0;title\\u{7}\\u{85}|\xEF\xBF\xBD|\xc3\xa9\n"},
        {"field names and the target", false, "t\x1b[0m\n", "m", {text("na\nme", "v"), num("\x1b", 1)},
         "2026-12-15T13:50:38.123456Z  INFO t\\u{1b}[0m\\n: m na\\nme=\"v\" \\u{1b}=1\n"},
        // The line's own colours stay; a value's ESC does not.
        {"colour", true, kServer, "m", {display("err", "\x1b[31mred")},
         "\x1b[2m2026-12-15T13:50:38.123456Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mvantrel_server:\x1b[0m m "
         "\x1b[3merr\x1b[0m\x1b[2m=\x1b[0m\\u{1b}[31mred\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogOptions options;
        options.colour = c.colour;
        const CallSite site{Level::info, c.target, c.message};
        EXPECT_EQ(format_line(options, site, c.fields, kWhen), c.line);
    }
}

// The path the forged line above would take: a frame's `kind` quoted in a decode error, logged.
TEST(FormatLine, DecodeErrorOfAForgedFrameStaysOnOneLine) {
    // A frame whose kind is no known variant; the decode error quotes that raw kind, newline
    // included.
    const auto decoded = core::decode_event(
        R"({"did":"a","time_us":1,"kind":"x\n2026-12-15T13:50:38.123456Z  INFO vantrel_server: )"
        R"(subscriber disconnected"})");
    ASSERT_FALSE(decoded);
    const CallSite site{Level::warn, kIpcClient, "invalid event"};
    const std::string err = decoded.error().message();
    // A display field is written bare, so only control escaping keeps the quoted newline from
    // starting a second line.
    const Field fields[] = {display("err", err)};
    // The error keeps its serde-style wording and column, and the newline shows as the two
    // characters \n.
    EXPECT_EQ(format_line(LogOptions{}, site, fields, kWhen),
              "2026-12-15T13:50:38.123456Z  WARN vantrel_server::ipc_client: invalid event "
              "err=unknown variant `x\\n2026-12-15T13:50:38.123456Z  INFO vantrel_server: subscriber "
              "disconnected`, expected one of `commit`, `identity`, `account` at line 1 column 108\n");
}

TEST(FormatLine, TimestampIsUtcWithMicroseconds) {
    const CallSite site{Level::info, kServer, "m"};
    LogOptions options;
    // Whole seconds and the day boundary: leading zeros everywhere.
    auto line = format_line(options, site, {}, sys_days{year{2001} / 2 / 3} + 4h + 5min + 6s + 7us);
    // 28 characters are the 27-character timestamp and its separating space; microseconds are
    // zero-padded to six digits.
    EXPECT_EQ(line.substr(0, 28), "2001-02-03T04:05:06.000007Z ");
}

// ---------------------------------------------------------------------------------------
// The installed destination

class Installed : public ::testing::Test {
protected:
    // Clears any destination left by an earlier test, since a second install would fail, and opens
    // the pipe that tests install into.
    void SetUp() override {
        reset_for_tests();
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        // The global destination is reset before the pipe's ends are closed, so it no longer holds
        // the descriptor when it goes away.
        reset_for_tests();
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }

    // The directives are dereferenced unchecked, so they must parse strictly; install fails if a
    // destination is already in place, hence the assertion.
    void install_to_pipe(std::string_view directives, bool json = false) {
        LogOptions o;
        o.filter = *Filter::parse_strict(directives);
        o.json = json;
        o.fd = fds_[1];
        ASSERT_TRUE(install(std::move(o)));
    }

    // Everything written so far; the write end is closed, so this ends at EOF.
    std::string drain() {
        ::close(fds_[1]);
        // Marks the write end closed, so TearDown does not close it a second time.
        fds_[1] = -1;
        std::string all;
        char buf[65536];
        // Reads until read returns 0 at end of file, or -1 on error.
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
        return all;
    }

    // -1 marks an end that is not open.
    int fds_[2] = {-1, -1};
};

// Each helper owns one call site, so the same cached decision is reused across installs.
void log_info(int& evaluated) { VLOG_INFO(kServer, "info event", num("n", ++evaluated)); }
// The field expression ++evaluated runs only when the site passes the filter, so the counter shows
// whether fields were evaluated.
void log_debug(int& evaluated) { VLOG_DEBUG(kIpcClient, "debug event", num("n", ++evaluated)); }

// Strips the timestamp and its space from each line; a line without one is kept with a marker, so
// a mismatch shows in the comparison.
std::vector<std::string> without_timestamps(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "no timestamp: " + line);
    }
    return lines;
}

// Sequence: nothing installed, then info, then a reset, then a filter for ipc_client alone; the
// counters show which sites evaluated their fields at each step.
TEST_F(Installed, FiltersBeforeEvaluatingFieldsAndReevaluatesAfterReinstall) {
    int info_evaluated = 0, debug_evaluated = 0;
    log_info(info_evaluated);  // nothing installed: nothing passes
    EXPECT_EQ(info_evaluated, 0);

    install_to_pipe("info");
    log_info(info_evaluated);
    log_debug(debug_evaluated);
    log_debug(debug_evaluated);
    EXPECT_EQ(info_evaluated, 1);
    // Info rejects both debug calls before their fields are built.
    EXPECT_EQ(debug_evaluated, 0);

    // After the reset, nothing is installed and nothing passes, whatever the site had decided
    // before.
    reset_for_tests();
    log_info(info_evaluated);
    EXPECT_EQ(info_evaluated, 1);

    // No general level here: the server's info site now fails, and only ipc_client's debug passes.
    install_to_pipe("vantrel_server::ipc_client=debug");
    log_info(info_evaluated);
    log_debug(debug_evaluated);
    EXPECT_EQ(info_evaluated, 1);
    EXPECT_EQ(debug_evaluated, 1);

    // Exactly two lines, each with n=1; the space before INFO is the level padding.
    EXPECT_EQ(without_timestamps(drain()),
              (std::vector<std::string>{" INFO vantrel_server: info event n=1",
                                        "DEBUG vantrel_server::ipc_client: debug event n=1"}));
}

TEST_F(Installed, SetFilterReplacesTheLevelInPlace) {
    // Returns false while no destination is installed.
    EXPECT_FALSE(set_filter(*Filter::parse_strict("info")));  // nothing installed yet
    install_to_pipe("info", /*json=*/false);
    int info_evaluated = 0, debug_evaluated = 0;
    log_info(info_evaluated);
    log_debug(debug_evaluated);
    // Now info on the server falls below warn, and ipc_client's debug passes; the counters below
    // confirm each site evaluated its fields once.
    ASSERT_TRUE(set_filter(*Filter::parse_strict("warn,vantrel_server::ipc_client=debug")));
    log_info(info_evaluated);
    log_debug(debug_evaluated);
    EXPECT_EQ(info_evaluated, 1);
    EXPECT_EQ(debug_evaluated, 1);
    // The destination and the format stay as they were.
    EXPECT_EQ(without_timestamps(drain()),
              (std::vector<std::string>{" INFO vantrel_server: info event n=1",
                                        "DEBUG vantrel_server::ipc_client: debug event n=1"}));
}

TEST_F(Installed, MessageWithAValueReplacesTheSiteMessage) {
    install_to_pipe("info", /*json=*/true);
    // VLOG_MSG takes a message built at run time; it is written in place of any fixed site
    // message, with its quote escaped in JSON.
    for (std::string_view text : {"Too many open files", "Bad \"fd\""})
        VLOG_MSG(Level::error, kWsServer, "accept error: " + std::string(text), unum("n", 1));
    auto lines = drain();
    std::vector<std::string> messages;
    // Cuts each fields object up to its first closing brace, which is enough because these fields
    // contain no nested braces.
    for (auto at = lines.find("\"fields\":"); at != std::string::npos; at = lines.find("\"fields\":", at + 1))
        messages.push_back(lines.substr(at, lines.find('}', at) - at + 1));
    EXPECT_EQ(messages, (std::vector<std::string>{
                            R"("fields":{"message":"accept error: Too many open files","n":1})",
                            R"("fields":{"message":"accept error: Bad \"fd\"","n":1})"}));
}

TEST_F(Installed, SecondInstallFails) {
    install_to_pipe("info");
    auto again = install(LogOptions{});
    ASSERT_FALSE(again);
    // The error chain, outermost context first.
    EXPECT_EQ(again.error().chain(),
              (std::vector<std::string>{"Unable to install global subscriber",
                                        "a global log destination has already been installed"}));
    // The first destination stays in place.
    int evaluated = 0;
    log_info(evaluated);
    EXPECT_EQ(without_timestamps(drain()), std::vector<std::string>{" INFO vantrel_server: info event n=1"});
}

TEST_F(Installed, FailedWriteIsReportedOnStderrAndDropped) {
    LogOptions o;
    o.filter = *Filter::parse_strict("info");
    // A read-only descriptor, so each write to it fails.
    o.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // writing fails with EBADF
    ASSERT_GE(o.fd, 0);
    int fd = o.fd;
    ASSERT_TRUE(install(std::move(o)));
    int evaluated = 0;
    ::testing::internal::CaptureStderr();
    log_info(evaluated);
    log_info(evaluated);
    // Both lines passed the filter and had their fields evaluated; each failed write is reported
    // once on stderr with the OS text and errno, and the line is dropped.
    std::string err = ::testing::internal::GetCapturedStderr();
    ::close(fd);
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(err,
              "vantrel-server: dropped a log line: Bad file descriptor (os error 9)\n"
              "vantrel-server: dropped a log line: Bad file descriptor (os error 9)\n");
}

// Lines longer than a pipe's atomic write size, from several threads at once: each must
// arrive whole.
TEST_F(Installed, LinesFromManyThreadsNeverInterleave) {
    install_to_pipe("info", /*json=*/true);
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 25;
    // Far above a pipe's atomic write size, so a writer that wrote in pieces could have other
    // lines spliced in.
    constexpr std::size_t kPayload = 20000;

    std::string output;
    // Drains the pipe while the writers run; otherwise they would block once the pipe buffer
    // filled.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Each thread writes its own letter, so a payload mixed from two lines would not be
            // uniform.
            const std::string payload(kPayload, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) VLOG_INFO(kServer, "bulk", text("p", payload));
        });
    }
    for (auto& w : writers) w.join();
    ::close(fds_[1]);
    // Once the last write end is closed, the reader's read returns 0 and its loop ends.
    fds_[1] = -1;
    reader.join();

    // std::regex recurses per character; a 20 kB payload is checked by hand.
    const std::string head = R"({"timestamp":")";
    const std::string middle = R"(","level":"INFO","fields":{"message":"bulk","p":")";
    const std::string tail = R"("},"target":"vantrel_server"})";
    std::istringstream in(output);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        SCOPED_TRACE("line " + std::to_string(lines) + " starts " + line.substr(0, 120));
        // 27 is the timestamp's length; any interleaving would change the line's size.
        ASSERT_EQ(line.size(), head.size() + 27 + middle.size() + kPayload + tail.size());
        ASSERT_EQ(line.substr(0, head.size()), head);
        ASSERT_EQ(line.substr(head.size() + 27, middle.size()), middle);
        std::string_view payload = std::string_view(line).substr(head.size() + 27 + middle.size(), kPayload);
        // The payload must be one letter repeated throughout.
        ASSERT_EQ(payload.find_first_not_of(payload.front()), std::string_view::npos);
        ASSERT_EQ(line.substr(line.size() - tail.size()), tail);
    }
    // Every line written arrives: four threads times twenty-five lines.
    EXPECT_EQ(lines, kThreads * kLinesEach);
}

}  // namespace
}  // namespace vantrel::log
