// The subscriber hub on a real loop with real loopback sockets: what a failure inside the hub
// does to its connections, and that one failed handler never ends a loop.
#include "server/subscribers/hub.hpp"

#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <vector>
#include <new>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "server/history/archive.hpp"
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

core::Event event_of(std::string did, std::int64_t t, std::string handle = "h") {
    core::Event e;
    e.did = did;
    e.time_us = t;
    e.kind = core::EventKind::identity;
    e.identity = core::Identity{1, std::move(did), "T", std::move(handle)};
    return e;
}

// A hub on a loop of its own thread, and clients on plain blocking sockets.
class HubFixture : public ::testing::Test {
protected:
    HubFixture()
        : bus_(1024), state_(std::make_shared<const SubscriberServiceState>(bus_, std::make_shared<Admission>(AdmissionSettings{}), nullptr)),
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
    // With `small_buffers`, both ends' socket buffers are a few KiB, so that one large
    // message stays in flight while its client does not read.
    tcp::socket subscribe(bool compress = false) { return subscribe(Subscription{{}, {}, compress, {}}); }
    tcp::socket subscribe(Subscription sub, bool small_buffers = false,
                          std::shared_ptr<const SubscriberServiceState> state = nullptr,
                          std::optional<ReplayStart> replay = std::nullopt) {
        if (!state) state = state_;
        tcp::socket client(client_ctx_);
        client.open(tcp::v4());
        if (small_buffers) client.set_option(asio::socket_base::receive_buffer_size(4096));
        client.connect(acceptor_.local_endpoint());
        tcp::socket served(loop_);
        acceptor_.accept(served);
        if (small_buffers) served.set_option(asio::socket_base::send_buffer_size(4096));
        EXPECT_EQ(state->admission->admit(sub.peer), Refusal::none);
        std::promise<void> added;
        asio::post(loop_, [&] {
            hub_->add(std::move(served), std::move(sub), state, state->bus.head(), replay);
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

    void publish(const core::Event& e) {
        on_loop([&] { bus_.send(std::make_shared<const PublishedEvent>(e)); });
    }

    // The next message's payload, or nullopt at the end of the stream; a close frame is "".
    static std::optional<std::string> next_message(tcp::socket& s) {
        timeval tv{5, 0};
        setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        unsigned char h[2];
        boost::system::error_code ec;
        asio::read(s, asio::buffer(h), ec);
        if (ec) return std::nullopt;
        std::size_t size = h[1] & 0x7f;
        if (size >= 126) {
            unsigned char ext[8];
            const std::size_t n = size == 126 ? 2 : 8;
            asio::read(s, asio::buffer(ext, n), ec);
            if (ec) return std::nullopt;
            size = 0;
            for (std::size_t i = 0; i < n; ++i) size = size << 8 | ext[i];
        }
        std::string payload(size, '\0');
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

// Narrow subscribers receive exactly the events their filters admit, in order, across far
// more events than the bus holds; one whose filter matched nothing for all that time is
// caught up, not lagged, and receives the next event for it.
TEST_F(HubFixture, NarrowSubscribersGetTheirEventsAndNothingElse) {
    auto wants = [](std::vector<std::string> dids) { return Subscription{{}, FilterSet(std::move(dids)), false, {}}; };
    struct Client {
        tcp::socket socket;
        std::vector<std::int64_t> want;
    };
    std::vector<Client> clients;
    clients.push_back({subscribe(wants({"did:1"})), {}});
    clients.push_back({subscribe(wants({"did:2", "did:3", "did:never"})), {}});
    clients.push_back({subscribe(wants({"did:2"})), {}});
    clients.push_back({subscribe(wants({"did:9"})), {}});
    clients.push_back({subscribe(), {}});
    const std::vector<std::set<std::string>> admits = {{"did:1"}, {"did:2", "did:3"}, {"did:2"}, {"did:9"}, {}};
    constexpr std::int64_t kEvents = 3500;  // more than three times the bus
    for (std::int64_t t = 1; t <= kEvents + 1; ++t) {
        const std::string did = t <= kEvents ? "did:" + std::to_string(t % 5) : "did:9";
        for (std::size_t i = 0; i < clients.size(); ++i)
            if (admits[i].empty() || admits[i].count(did)) clients[i].want.push_back(t);
    }
    std::vector<std::future<std::vector<std::int64_t>>> got;
    for (auto& c : clients)
        got.push_back(std::async(std::launch::async, [&c] {
            std::vector<std::int64_t> times;
            while (times.size() < c.want.size()) {
                auto m = next_message(c.socket);
                if (!m || m->empty()) break;
                const auto at = m->find("\"time_us\":");
                times.push_back(std::stoll(m->substr(at + 10)));
            }
            return times;
        }));
    const auto lagged_before = metrics::subscriber_dropouts_total(metrics::Reason::lagged).get();
    for (std::int64_t t = 1; t <= kEvents + 1; ++t)
        publish(event_of(t <= kEvents ? "did:" + std::to_string(t % 5) : "did:9", t));
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(got[i].get(), clients[i].want) << "client " << i;
    EXPECT_EQ(metrics::subscriber_dropouts_total(metrics::Reason::lagged).get(), lagged_before);
}

// A narrow subscriber stuck on one large message is lagged once the bus has moved more than
// its capacity past that message, counting events that were not for it, and not before; a
// narrow subscriber beside it receives everything meant for it.
TEST_F(HubFixture, StalledNarrowSubscriberLagsAtTheBusCapacity) {
    tcp::socket stalled = subscribe(Subscription{{}, FilterSet({"did:s"}), false, {}}, true);
    tcp::socket reader = subscribe(Subscription{{}, FilterSet({"did:r"}), false, {}});
    const auto lagged = [] { return metrics::subscriber_dropouts_total(metrics::Reason::lagged).get(); };
    const auto before = lagged();
    // Position p: far more than the two socket buffers take.
    publish(event_of("did:s", 1, std::string(4 << 20, 'x')));
    // The head reaches p + 1 + capacity: the stalled one is exactly at the lag floor.
    std::int64_t t = 2;
    for (; t < 2 + 1024; ++t) publish(event_of(t % 2 ? "did:r" : "did:other", t));
    for (std::int64_t want = 3; want < t; want += 2) {
        const auto m = next_message(reader);
        ASSERT_TRUE(m && !m->empty());
        ASSERT_NE(m->find("\"time_us\":" + std::to_string(want) + ","), std::string::npos) << *m;
    }
    std::this_thread::sleep_for(200ms);  // walks that would lag it too early have run
    EXPECT_EQ(lagged(), before);
    publish(event_of("did:other", t));  // one past the floor
    EXPECT_EQ(eventually_equal(lagged, before + 1), before + 1);
}

// An archive of `count` large events, all at hand, that the bus follows: its number n is bus
// position n - count.
class BigArchive final : public history::Archive {
public:
    explicit BigArchive(std::uint64_t count) : count_(count) {}
    Result<history::Seek> seek(std::int64_t) override { return history::Seek{0, true, true}; }
    Result<std::shared_ptr<const history::Chunk>> chunk_at(std::uint64_t seq) override {
        if (seq >= count_) return std::shared_ptr<const history::Chunk>{};
        auto c = std::make_shared<history::Chunk>();
        c->first = seq;
        c->end = std::min(count_, seq + 16);
        for (std::uint64_t s = seq; s < c->end; ++s)
            c->events.emplace_back(s, std::make_shared<const PublishedEvent>(
                                          "did:plc:a", static_cast<std::int64_t>(s), std::nullopt,
                                          "\"" + std::string(64 << 10, 'r') + "\""));
        return std::shared_ptr<const history::Chunk>(std::move(c));
    }
    std::uint64_t oldest_seq() const override { return 0; }
    bool writes_failing() const override { return false; }
    std::uint64_t seq_of(std::uint64_t position) const override { return position + count_; }
    std::uint64_t position_of(std::uint64_t seq) const override { return seq > count_ ? seq - count_ : 0; }

private:
    std::uint64_t count_;
};

// A replay whose client does not read keeps a write in flight, looked at every second. The
// drain's cut of that write must hold even when the drain comes while the look's completion
// is already queued: here the loop is held past both, and the drain's timer fires first.
TEST_F(HubFixture, DrainCutsAStalledReplayWhoseWatchHadJustFired) {
    auto state = std::make_shared<const SubscriberServiceState>(bus_, std::make_shared<Admission>(AdmissionSettings{}),
                                                                std::make_shared<BigArchive>(200));
    tcp::socket client = subscribe(Subscription{}, true, state, ReplayStart{0, {}, true});
    const auto closed = [] { return metrics::subscriber_dropouts_total(metrics::Reason::upstream_closed).get(); };
    const auto before = closed();
    // The replay's first batch went out and waits for its client; its watch fires about a
    // second after that.
    std::this_thread::sleep_for(500ms);
    asio::steady_timer drain_timer(loop_);
    on_loop([&] {
        drain_timer.expires_after(100ms);
        drain_timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) hub_->drain(std::chrono::seconds(0));
        });
        std::this_thread::sleep_for(1500ms);  // both the drain's timer and the watch expire
    });
    // The write is cut kCloseGrace after the drain's turn.
    const auto deadline = std::chrono::steady_clock::now() + kCloseGrace + 4s;
    while (closed() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closed(), before + 1);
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
