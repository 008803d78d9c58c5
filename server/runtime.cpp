#include "server/runtime.hpp"

namespace vantrel {

Runtime::Runtime(std::size_t threads) {
    if (threads == 0) threads = 1;
    for (std::size_t i = 0; i < threads; ++i) {
        // Each loop is run by exactly one thread: Asio may skip its internal locking.
        loops_.push_back(std::make_unique<boost::asio::io_context>(1));
        guards_.emplace_back(loops_.back()->get_executor());
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::start() {
    for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
}

void Runtime::stop() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace vantrel
