/*
 * Drives Supervisor::run on the test's thread while tasks run on a worker io_context of their own
 * thread. Their completion handlers come from on_end or on_void_end, and signals are raised
 * against the whole process. run returns 1 after a task ends and 0 after a signal stops it. The
 * drain, reload and subscriber-count hooks are counters of the fixture. Each check reads back the
 * log, which the fixture points at a temporary file that is truncated between cases.
 */
#include "server/supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/logging.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits (up to 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
    // Polls every millisecond rather than blocking, so that a hook that never fires fails the test
    // after 10 s instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The log goes to a file of the test's own; tasks run on a worker loop of their own thread.
class SupervisorTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::reset_for_tests();
        char path[] = "/tmp/vantrel-supervisor-XXXXXX";
        // The file is unlinked at once: it lives only through fd_ and disappears at close.
        fd_ = ::mkstemp(path);
        ASSERT_GE(fd_, 0);
        ::unlink(path);
        // Without O_APPEND, writes after ftruncate would land at the old offset and leave a run of
        // zero bytes before them.
        ASSERT_EQ(::fcntl(fd_, F_SETFL, O_APPEND), 0);  // lines go to the end after a truncation
        log::LogOptions o;
        // "info" lets the INFO signal lines through as well as the ERROR task lines.
        o.filter = *log::Filter::parse_strict("info");
        o.fd = fd_;
        ASSERT_TRUE(log::install(std::move(o)));
        // run() keeps going while guard_ lives, even with no task queued yet.
        worker_thread_ = std::thread([this] { worker_.run(); });
    }
    void TearDown() override {
        // The worker stops and joins before the log is reset, so no task is still logging into it.
        guard_.reset();
        worker_.stop();
        worker_thread_.join();
        log::reset_for_tests();
        ::close(fd_);
    }

    // The lines written so far, without their time stamps.
    std::vector<std::string> lines() const {
        std::string all;
        char buf[4096];
        // pread reads from offset 0 without moving the shared file offset.
        for (ssize_t n, at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<std::size_t>(n));
        std::vector<std::string> out;
        std::istringstream in(all);
        // Strips a UTC stamp with microseconds and the space after it. The level keeps its padding
        // to five characters, so INFO lines begin with a space and ERROR lines do not.
        const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (.*)$)");
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : line);
        }
        return out;
    }

    Supervisor::Hooks hooks() {
        // Takes a copy of the log at the moment the drain begins, so a test can tell what was
        // written before it.
        return {[this](std::chrono::steady_clock::duration over) {
                    drain_over_seen_ = over;
                    lines_at_drain_ = lines();
                    ++drains_;
                },
                [this] { return subscribers_left_.load(); },
                [] { return std::uint64_t{2}; },
                [this] { ++reloads_; }};
    }

    int fd_ = -1;
    asio::io_context worker_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{worker_.get_executor()};
    std::thread worker_thread_;
    // These are atomic because the hooks run on the supervisor's side while the sender thread
    // polls them.
    std::atomic<int> drains_{0}, reloads_{0};
    std::atomic<std::uint64_t> subscribers_left_{0};
    std::chrono::steady_clock::duration drain_over_seen_{};
    std::vector<std::string> lines_at_drain_;
};

// How a task ends, and the line that reports it.
struct TaskCase {
    std::string_view name;
    // The two void cases go through on_void_end, the others through on_end.
    enum class Ends { throws, error, returns, void_throws, void_returns } ends;
    std::string line;
};

const TaskCase task_cases[] = {
    {"a listener that cannot bind", TaskCase::Ends::error,
     "ERROR vantrel_server: task exited with error task=\"ws_server\" ws_bind=\"127.0.0.1:8080\" "
     "err=Address already in use (os error 98)"},
    {"a task that throws", TaskCase::Ends::throws,
     "ERROR vantrel_server: task panicked or was cancelled task=\"ws_server\" ws_bind=\"127.0.0.1:8080\" "
     "err=task 2 panicked with message \"bad \\\"state\\\"\""},
    {"a task that returns", TaskCase::Ends::returns,
     "ERROR vantrel_server: task ended unexpectedly task=\"ws_server\" ws_bind=\"127.0.0.1:8080\""},
    {"a task without a result that throws", TaskCase::Ends::void_throws,
     "ERROR vantrel_server: task panicked or was cancelled task=\"ws_server\" ws_bind=\"127.0.0.1:8080\" "
     "err=task 2 panicked with message \"bad \\\"state\\\"\""},
    {"a task without a result that returns", TaskCase::Ends::void_returns,
     "ERROR vantrel_server: task ended unexpectedly task=\"ws_server\" ws_bind=\"127.0.0.1:8080\""},
};

TEST_F(SupervisorTest, ATaskThatEndsStopsWithStatusOneAndNamesItsSetting) {
    for (const auto& c : task_cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty log, so lines() shows only its own output.
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        Supervisor sup;
        // The number 2 shows up as "task 2" in the panic text, and the setting's name and value
        // end every line.
        const Supervisor::Task task{"ws_server", 2, "ws_bind", "127.0.0.1:8080"};
        using Ends = TaskCase::Ends;
        const Ends ends = c.ends;
        if (ends == Ends::void_throws || ends == Ends::void_returns) {
            asio::co_spawn(
                worker_,
                [ends]() -> asio::awaitable<void> {
                    if (ends == Ends::void_throws) throw std::runtime_error("bad \"state\"");
                    co_return;
                },
                sup.on_void_end(task));
        } else {
            asio::co_spawn(
                worker_,
                [ends]() -> asio::awaitable<std::optional<Error>> {
                    if (ends == Ends::throws) throw std::runtime_error("bad \"state\"");
                    if (ends == Ends::error) co_return Error("Address already in use (os error 98)");
                    co_return std::nullopt;
                },
                sup.on_end(task));
        }
        EXPECT_EQ(sup.run(hooks()), 1);
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(SupervisorTest, OnlyTheFirstTaskEndIsReported) {
    Supervisor sup;
    // Both tasks fail, yet run reports only one of them.
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            worker_, []() -> asio::awaitable<std::optional<Error>> { co_return Error("Address already in use (os error 98)"); },
            sup.on_end({i == 0 ? "ws_server" : "metrics", 2 + i, i == 0 ? "ws_bind" : "metrics.bind", "127.0.0.1:1"}));
    EXPECT_EQ(sup.run(hooks()), 1);
    EXPECT_EQ(lines().size(), 1u);
}

// Signals sent one after the other, each once the previous one took effect.
struct SignalCase {
    std::string_view name;
    std::vector<int> signals;
    std::uint64_t subscribers_left;  // while draining
    int drains, reloads;
    std::vector<std::string> lines;
};

const SignalCase signal_cases[] = {
    {"SIGINT", {SIGINT}, 0, 0, 0, {" INFO vantrel_server: SIGINT received, shutting down"}},
    {"SIGHUP reloads, and nothing else", {SIGHUP, SIGHUP, SIGINT}, 0, 0, 2,
     {" INFO vantrel_server: SIGINT received, shutting down"}},
    {"SIGTERM drains", {SIGTERM}, 0, 1, 0,
     {" INFO vantrel_server: SIGTERM received, draining", " INFO vantrel_server: drained"}},
    {"SIGHUP during a drain", {SIGTERM, SIGHUP, SIGINT}, 3, 1, 1,
     {" INFO vantrel_server: SIGTERM received, draining", " INFO vantrel_server: SIGINT received, shutting down"}},
    {"a second SIGTERM stops at once", {SIGTERM, SIGTERM}, 3, 1, 0,
     {" INFO vantrel_server: SIGTERM received, draining", " INFO vantrel_server: SIGTERM received, shutting down"}},
};

TEST_F(SupervisorTest, SignalsStopDrainOrReloadAndExitZero) {
    for (const auto& c : signal_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::ftruncate(fd_, 0), 0);
        // The fixture is shared by all cases, so its counters are reset for each one.
        drains_ = reloads_ = 0;
        // A nonzero count keeps the drain from finishing, so a later signal meets it still under
        // way. With 0, a SIGTERM ends with "drained".
        subscribers_left_ = c.subscribers_left;
        Supervisor sup;
        // Waiting for each signal to take effect before sending the next keeps their order fixed.
        // A second SIGTERM is not waited on because it ends run.
        std::thread sender([&] {
            int hups = 0, terms = 0;
            for (int sig : c.signals) {
                ::kill(::getpid(), sig);
                if (sig == SIGHUP) {
                    ++hups;
                    EXPECT_TRUE(eventually([&] { return reloads_ == hups; }));
                }
                if (sig == SIGTERM && terms++ == 0) {
                    EXPECT_TRUE(eventually([&] { return drains_ == 1; }));
                }
            }
        });
        EXPECT_EQ(sup.run(hooks()), 0);
        sender.join();
        EXPECT_EQ(drains_, c.drains);
        EXPECT_EQ(reloads_, c.reloads);
        EXPECT_EQ(lines(), c.lines);
    }
}

TEST_F(SupervisorTest, TheDrainBeginsBeforeTheLineAnnouncesIt) {
    Supervisor sup;
    std::thread sender([] { ::kill(::getpid(), SIGTERM); });
    EXPECT_EQ(sup.run(hooks()), 0);
    sender.join();
    EXPECT_EQ(drains_, 1);
    // This is the 2 the third hook returns, handed to the drain as seconds.
    EXPECT_EQ(drain_over_seen_, std::chrono::steady_clock::duration(2s));
    // Empty: the drain hook ran before the "draining" line was written.
    EXPECT_EQ(lines_at_drain_, std::vector<std::string>{});
}

// Signals are taken from construction on: one that comes before run() is handled by it,
// and never ends the process by its default action.
TEST_F(SupervisorTest, SignalsBeforeRunAreHeldForIt) {
    Supervisor sup;
    ::kill(::getpid(), SIGHUP);
    std::thread sender([&] {
        EXPECT_TRUE(eventually([&] { return reloads_ == 1; }));
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_EQ(sup.run(hooks()), 0);
    sender.join();
    EXPECT_EQ(reloads_, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{" INFO vantrel_server: SIGINT received, shutting down"});
}

}  // namespace
}  // namespace vantrel
