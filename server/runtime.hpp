// The worker loops: one io_context per core, each run by one thread. Connections are
// spread across them, so that a published event crosses threads once per loop rather than
// once per subscriber.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vantrel {

class Runtime {
public:
    explicit Runtime(std::size_t threads);
    ~Runtime();

    std::size_t size() const { return loops_.size(); }
    boost::asio::io_context& loop(std::size_t i) { return *loops_[i]; }
    // The loop that takes the next accepted connection, round robin.
    std::size_t next_index() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

    void start();  // one thread per loop
    void stop();   // stops the loops and joins their threads

private:
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace vantrel
