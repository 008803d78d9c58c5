// Supervisor: the long-lived tasks, the signals, and how and with which status the process
// stops.
//
// Signals are taken from construction on, before any task starts: SIGINT, SIGTERM and SIGHUP
// never end the process by their default action once start-up has begun (one that arrives
// before run() waits for it). The Supervisor is never destroyed while the process runs: its
// destruction would give the signals back their default actions.
//
// - SIGINT stops at once.
// - SIGTERM drains: Hooks::drain starts it, and the stop follows once no subscriber is left or
//   the drain's deadline passed (drain_secs plus kDrainCloseGrace); a second SIGTERM or a
//   SIGINT during the drain stops at once.
// - SIGHUP calls Hooks::reload, whenever it comes, a drain included.
// - A task never ends while the process should run: the first task end stops the process,
//   and its ERROR names the task, its setting and address (`ws_bind="127.0.0.1:8080"`).
//
// run() logs what stopped the process, after the state it announces has changed (the drain
// has begun before "SIGTERM received, draining" is written), and returns the exit status: 0
// for a signal or a drain that ended, 1 for a task that ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "server/runtime.hpp"

namespace vantrel {

// How long past drain_secs the drain waits for the last close frames (each bounded by the
// connection's own 5 s grace).
inline constexpr std::chrono::seconds kDrainCloseGrace{6};

class Supervisor {
public:
    // A supervised task, as its end is reported: `setting` is the configuration key that
    // says where it works (ws_bind, metrics.bind, ipc_socket_path; for a thread, history.path
    // or nats.url) and `address` its value.
    struct Task {
        std::string name;
        int id;
        std::string setting;
        std::string address;
    };

    struct Hooks {
        std::function<void(std::chrono::steady_clock::duration over)> drain;  // SIGTERM
        std::function<std::uint64_t()> subscribers_left;                      // while draining
        std::function<std::uint64_t()> drain_secs;                            // at SIGTERM
        std::function<void()> reload;                                         // SIGHUP
    };

    // Takes SIGINT, SIGTERM and SIGHUP. Throws when they cannot be taken.
    Supervisor();
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Completion handlers for asio::co_spawn, callable on any thread: a task that returns an
    // error, returns at all, or throws.
    std::function<void(std::exception_ptr, std::optional<Error>)> on_end(Task task);
    std::function<void(std::exception_ptr)> on_void_end(Task task);

    // Starts the threads of the parts that own one (see ThreadStarter): an exception out of
    // one ends the process as a failed task does, named by the thread and `setting`.
    ThreadStarter threads(std::string setting, std::string address);

    // Runs until the stop; logs it and returns the exit status.
    int run(Hooks hooks);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vantrel
