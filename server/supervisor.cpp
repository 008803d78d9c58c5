#include "server/supervisor.hpp"

#include <pthread.h>

#include <csignal>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/escape.hpp"
#include "server/logging.hpp"

namespace vantrel {

namespace asio = boost::asio;

namespace {

// How often the drain looks whether every subscriber is gone.
constexpr std::chrono::milliseconds kDrainPoll{50};
// Drains are bounded so that deadlines computed from them cannot overflow the clock (a year
// is more than any drain needs).
constexpr std::uint64_t kLongestDrainSecs = 365ull * 24 * 3600;

// How one supervised task ended.
struct TaskEnd {
    enum class Kind { ok, error, panic } kind;
    Supervisor::Task task;
    std::string err;
};

std::string panic_text(const std::string& task, std::exception_ptr ep) {
    std::string err = "task " + task + " panicked";
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        err += " with message ";
        core::append_quoted(err, e.what());
    } catch (...) {
    }
    return err;
}

void report(const TaskEnd& end) {
    const auto& t = end.task;
    switch (end.kind) {
        case TaskEnd::Kind::ok:
            VLOG_ERROR(log::kServer, "task ended unexpectedly", log::text("task", t.name), log::text(t.setting, t.address));
            break;
        case TaskEnd::Kind::error:
            VLOG_ERROR(log::kServer, "task exited with error", log::text("task", t.name),
                       log::text(t.setting, t.address), log::display("err", end.err));
            break;
        case TaskEnd::Kind::panic:
            VLOG_ERROR(log::kServer, "task panicked or was cancelled", log::text("task", t.name),
                       log::text(t.setting, t.address), log::display("err", end.err));
            break;
    }
}

}  // namespace

// What the task ends and the signals share with the main thread. Handlers on the worker loops
// hold it by reference count: a task that ends after the stop was chosen still finds it alive,
// whatever the main thread is doing by then.
struct Supervisor::State {
    asio::io_context main_loop{1};
    asio::signal_set signals{main_loop};
    std::optional<TaskEnd> first_end;
    bool stopped = false;  // by a signal or the drain's end; later task ends change nothing

    // Task ends arrive on the workers and are handed to the main thread; the first one wins.
    static void end(const std::shared_ptr<State>& self, TaskEnd end) {
        asio::post(self->main_loop, [self, end = std::move(end)]() mutable {
            if (self->first_end || self->stopped) return;
            self->first_end = std::move(end);
            self->main_loop.stop();
        });
    }
};

Supervisor::Supervisor() : state_(std::make_shared<State>()) {
    state_->signals.add(SIGINT);
    state_->signals.add(SIGTERM);
    state_->signals.add(SIGHUP);
}

Supervisor::~Supervisor() = default;

std::function<void(std::exception_ptr, std::optional<Error>)> Supervisor::on_end(Task task) {
    return [state = state_, task = std::move(task)](std::exception_ptr ep, std::optional<Error> err) {
        if (ep)
            State::end(state, {TaskEnd::Kind::panic, task, panic_text(std::to_string(task.id), ep)});
        else if (err)
            State::end(state, {TaskEnd::Kind::error, task, err->message()});
        else
            State::end(state, {TaskEnd::Kind::ok, task, {}});
    };
}

std::function<void(std::exception_ptr)> Supervisor::on_void_end(Task task) {
    return [state = state_, task = std::move(task)](std::exception_ptr ep) {
        if (ep)
            State::end(state, {TaskEnd::Kind::panic, task, panic_text(std::to_string(task.id), ep)});
        else
            State::end(state, {TaskEnd::Kind::ok, task, {}});
    };
}

ThreadStarter Supervisor::threads(std::string setting, std::string address) {
    return [state = state_, setting = std::move(setting), address = std::move(address)](
               const char* name, std::function<void()> body) {
        return std::thread([state, task = Task{name, 0, setting, address}, body = std::move(body)] {
            pthread_setname_np(pthread_self(), task.name.c_str());
            try {
                body();
            } catch (...) {
                State::end(state, {TaskEnd::Kind::panic, task, panic_text(task.name, std::current_exception())});
            }
        });
    };
}

int Supervisor::run(Hooks hooks) {
    State& st = *state_;
    bool draining = false;
    bool drained = false;
    const char* stopped_by = nullptr;
    std::chrono::steady_clock::time_point deadline{};
    asio::steady_timer drain_watch(st.main_loop);

    std::function<void()> watch_drain = [&] {
        drain_watch.expires_after(kDrainPoll);
        drain_watch.async_wait([&](const boost::system::error_code& e) {
            if (e) return;
            if (hooks.subscribers_left() > 0 && std::chrono::steady_clock::now() < deadline) {
                watch_drain();
                return;
            }
            if (const auto left = hooks.subscribers_left(); left > 0)
                VLOG_WARN(log::kServer, "drain deadline passed, closing the remaining subscribers",
                          log::unum("remaining", left));
            drained = st.stopped = true;
            st.main_loop.stop();
        });
    };
    std::function<void()> wait_signal = [&] {
        st.signals.async_wait([&](const boost::system::error_code& e, int signo) {
            if (e || st.first_end) return;
            if (signo == SIGHUP) {
                hooks.reload();
                wait_signal();
                return;
            }
            if (signo == SIGTERM && !draining) {
                draining = true;
                const std::chrono::steady_clock::duration over =
                    std::chrono::seconds(std::min(hooks.drain_secs(), kLongestDrainSecs));
                // The drain begins before the line announces it: whoever reads the line finds
                // /health answering "draining".
                hooks.drain(over);
                VLOG_INFO(log::kServer, "SIGTERM received, draining");
                deadline = std::chrono::steady_clock::now() + over + kDrainCloseGrace;
                watch_drain();
                wait_signal();
                return;
            }
            stopped_by = signo == SIGINT ? "SIGINT received, shutting down" : "SIGTERM received, shutting down";
            st.stopped = true;
            st.main_loop.stop();
        });
    };
    wait_signal();
    st.main_loop.run();

    if (drained) {
        VLOG_INFO(log::kServer, "drained");
        return 0;
    }
    if (stopped_by) {
        VLOG_MSG(log::Level::info, log::kServer, stopped_by);
        return 0;
    }
    report(*st.first_end);
    return 1;
}

}  // namespace vantrel
