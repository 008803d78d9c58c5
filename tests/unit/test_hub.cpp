// The subscriber hub on a real loop with real loopback sockets: what a failure inside the hub
// does to its connections, and that one failed handler never ends a loop.
#include "server/subscribers/hub.hpp"

#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "server/metrics.hpp"
#include "server/runtime.hpp"

// Fault injection: the n-th allocation from now on this thread throws, as an exhausted heap
// would.
namespace {
thread_local int fail_allocation_in = 0;
}

void* operator new(std::size_t n) {
    if (fail_allocation_in > 0 && --fail_allocation_in == 0) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vantrel;
using namespace std::chrono_literals;

// Waits (bounded) until `read` returns `want`; returns the last value read.
template <class Read, class T>
T eventually_equal(Read read, T want) {
    T got = read();
    for (int i = 0; i < 500 && got != want; ++i) {
        std::this_thread::sleep_for(10ms);
        got = read();
    }
    return got;
}

core::Event event(std::int64_t t) {
    core::Event e;
    e.did = "did:plc:a";
    e.time_us = t;
    e.kind = core::EventKind::identity;
    e.identity = core::Identity{1, "did:plc:a", "T", std::nullopt};
    return e;
}

// A hub on a loop of its own thread, and clients on plain blocking sockets.
class HubFixture : public ::testing::Test {
protected:
    HubFixture()
        : bus_(1024), state_(std::make_shared<const SubscriberServiceState>(bus_, 100, nullptr)),
          acceptor_(server_ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        hub_ = std::make_unique<SubscriberHub>(loop_, state_->bus);
        hub_->start();
        thread_ = std::thread([this] { Runtime::run_contained(loop_); });
    }
    ~HubFixture() override {
        work_.reset();
        loop_.stop();
        thread_.join();
    }

    // A connected client whose server side the hub serves.
    tcp::socket subscribe(bool compress = false) {
        tcp::socket client(client_ctx_);
        client.connect(acceptor_.local_endpoint());
        tcp::socket served(loop_);
        acceptor_.accept(served);
        EXPECT_TRUE(state_->try_take_place());
        std::promise<void> added;
        asio::post(loop_, [&] {
            hub_->add(std::move(served), Subscription{{}, {}, compress}, state_);
            added.set_value();
        });
        added.get_future().wait();
        return client;
    }

    // Runs `fn` on the hub's loop and waits for it.
    template <class Fn>
    void on_loop(Fn fn) {
        std::promise<void> done;
        asio::post(loop_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    void publish(std::int64_t t) {
        on_loop([&] { bus_.send(std::make_shared<const PublishedEvent>(event(t))); });
    }

    // Posts `fn` to the hub's loop and arms the fault: the next allocation on the loop after
    // `fn` fails. (Not waited for: the wait itself may allocate on the loop.)
    template <class Fn>
    void then_fail_next_allocation(Fn fn) {
        asio::post(loop_, [fn] {
            fn();
            fail_allocation_in = 1;
        });
    }

    // The next message's payload, or nullopt at the end of the stream; a close frame is "".
    static std::optional<std::string> next_message(tcp::socket& s) {
        timeval tv{5, 0};
        setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char h[2];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(h), ec);
        if (ec) return std::nullopt;
        std::string payload(h[1] & 0x7f, '\0');
        EXPECT_LT(payload.size(), 126u);
        asio::read(s, asio::buffer(payload), ec);
        if (ec) return std::nullopt;
        return (h[0] & 0x0f) == 0x8 ? std::string() : payload;
    }

    asio::io_context loop_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    asio::io_context server_ctx_, client_ctx_;
    EventBus::Sender bus_;
    std::shared_ptr<const SubscriberServiceState> state_;
    tcp::acceptor acceptor_;
    std::unique_ptr<SubscriberHub> hub_;
    std::thread thread_;
};

TEST_F(HubFixture, FailureEndsItsConnectionsAndTheHubServesNewOnes) {
    tcp::socket a = subscribe();
    tcp::socket b = subscribe();
    publish(1);
    ASSERT_TRUE(next_message(a));
    ASSERT_TRUE(next_message(b));
    std::this_thread::sleep_for(100ms);  // let the write completions settle

    const auto ended_before = metrics::subscriber_dropouts_total(metrics::Reason::upstream_closed).get();
    const auto connected_before = metrics::subscribers_connected().get();
    // A hundred events at once: the hub's take buffer grows, and that allocation fails.
    then_fail_next_allocation([this] {
        for (int t = 2; t < 102; ++t) bus_.send(std::make_shared<const PublishedEvent>(event(t)));
    });
    // Both are ended rather than left connected and mute.
    EXPECT_EQ(next_message(a), std::nullopt);
    EXPECT_EQ(next_message(b), std::nullopt);
    EXPECT_EQ(eventually_equal([] { return metrics::subscriber_dropouts_total(metrics::Reason::upstream_closed).get(); },
                               ended_before + 2),
              ended_before + 2);
    EXPECT_EQ(eventually_equal([] { return metrics::subscribers_connected().get(); }, connected_before - 2),
              connected_before - 2);

    // The hub started over: a new subscriber gets what is published next.
    tcp::socket c = subscribe();
    publish(200);
    const auto got = next_message(c);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"time_us\":200"), std::string::npos) << *got;
}

TEST_F(HubFixture, ConnectionFailureEndsThatConnectionAlone) {
    tcp::socket compressed = subscribe(true);
    tcp::socket plain = subscribe();
    publish(1);
    ASSERT_TRUE(next_message(compressed));
    ASSERT_TRUE(next_message(plain));
    std::this_thread::sleep_for(100ms);

    const auto failed_before = metrics::subscriber_dropouts_total(metrics::Reason::send_error).get();
    // Compressing event 2 is the next allocation on the loop, and it fails.
    then_fail_next_allocation([this] { bus_.send(std::make_shared<const PublishedEvent>(event(2))); });
    EXPECT_EQ(next_message(compressed), "");  // its close frame
    const auto got = next_message(plain);
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"time_us\":2"), std::string::npos) << *got;
    EXPECT_EQ(eventually_equal([] { return metrics::subscriber_dropouts_total(metrics::Reason::send_error).get(); },
                               failed_before + 1),
              failed_before + 1);
}

TEST(Runtime, HandlerExceptionIsContainedAndTheLoopGoesOn) {
    asio::io_context loop(1);
    bool later_ran = false;
    asio::post(loop, [] { throw std::runtime_error("boom"); });
    asio::post(loop, [&] { later_ran = true; });
    Runtime::run_contained(loop);  // returns once the loop ran out of work
    EXPECT_TRUE(later_ran);
}

}  // namespace
