// The worker loops: one io_context per core, each run by one thread. Connections are
// spread across them, so that a published event crosses threads once per loop rather than
// once per subscriber. The translator link has a loop and thread of its own ("link"):
// decoding a large frame never holds up accepting or serving subscribers, and the link may
// block its thread briefly while the hubs drain a burst. (On an edge the source is the NATS
// stream, whose messages arrive on the NATS client's threads: the "link" loop is then idle.)
//
// An exception that escapes a handler is logged at ERROR and the loop goes on: one failed
// handler never ends the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel {

// Starts a thread of a long-lived part below the process spine (the history writer, the NATS
// stream's publisher and source) under `name`. The supervisor's starter reports a failure of
// `body` by that name and stops the process as a failed task does; plain_threads() only names
// the thread (for tests).
using ThreadStarter = std::function<std::thread(const char* name, std::function<void()> body)>;
ThreadStarter plain_threads();

class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(std::size_t i) { return *loops_[i]; }
    boost::asio::io_context& source_loop() { return *source_; }
    // The loop that takes the next accepted connection, round robin.
    std::size_t next_index() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

    void start();  // one thread per loop
    void stop();   // stops the loops and joins their threads

    // Runs `loop` until it stops, logging and passing over exceptions out of its handlers.
    static void run_contained(boost::asio::io_context& loop);

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::unique_ptr<boost::asio::io_context> source_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace vantrel
