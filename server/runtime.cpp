#include "server/runtime.hpp"

#include <exception>

#include "server/logging.hpp"

namespace vantrel {

Runtime::Runtime(std::size_t threads) {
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
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { run_contained(*l); });
    threads_.emplace_back([l = source_.get()] { run_contained(*l); });
}

void Runtime::stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    if (source_) source_->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace vantrel
