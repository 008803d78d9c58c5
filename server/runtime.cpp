/*
 * Builds one single-threaded io_context per requested loop plus the "link" loop, each kept alive
 * by a work guard so that an idle loop's run() does not return. start() gives every loop one named
 * thread running run_contained; stop() drops the guards, stops each loop and joins its thread.
 */
#include "server/runtime.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "server/logging.hpp"

namespace vantrel {

// Only names the thread and runs `body`: a throw from `body` is not caught or reported here.
ThreadStarter plain_threads() {
    return [](const char* name, std::function<void()> body) {
        return std::thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name);
            body();
        });
    };
}

Runtime::Runtime(std::size_t threads) {
    // Zero becomes one, so next_index() never takes a remainder by zero.
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        // Each loop is run by exactly one thread: Asio may skip its internal locking.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(loops_.back()->get_executor());
    }
    source_ = std::make_unique<boost::asio::io_context>(1);
    guards_.emplace_back(source_->get_executor());
}

Runtime::~Runtime() { stop(); }

void Runtime::run_contained(boost::asio::io_context& loop) {
    // run() returns normally only once the loop is stopped or out of work; after a handler throws,
    // the loop is entered again.
    for (;;) {
        try {
            loop.run();
            return;
        } catch (const std::exception& e) {
            VLOG_ERROR(log::kServer, "handler failed, loop continues", log::display("err", e.what()));
        } catch (...) {
            VLOG_ERROR(log::kServer, "handler failed, loop continues", log::display("err", "unknown exception"));
        }
    }
}

void Runtime::start() {
    // Named so that per-thread figures (top -H, /proc/<pid>/task) tell the loops and the link apart.
    for (std::size_t i = 0; i < loops_.size(); ++i)
        threads_.emplace_back([l = loops_[i].get(), name = "loop-" + std::to_string(i)] {
            pthread_setname_np(pthread_self(), name.c_str());
            run_contained(*l);
        });
    threads_.emplace_back([l = source_.get()] {
        pthread_setname_np(pthread_self(), "link");
        run_contained(*l);
    });
}

void Runtime::stop() {
    // The destructor also calls stop(); a second call finds no guards or threads and does nothing
    // more.
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    if (source_) source_->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace vantrel
