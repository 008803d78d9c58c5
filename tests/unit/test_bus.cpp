#include "server/bus/bus.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

using vantrel::bus_capacity;
using Bus = vantrel::Broadcast<int>;
using Status = Bus::Taken::Status;
namespace asio = boost::asio;

TEST(BusCapacity, NextPowerOfTwoOfAtLeast1024) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1024}, {1000, 1024}, {1024, 1024}, {1025, 2048}, {1500, 2048}, {5000, 8192}};
    for (auto [configured, slots] : cases) EXPECT_EQ(bus_capacity(configured), slots) << configured;
}

TEST(Bus, ReceiverSeesOnlyLaterEventsInOrder) {
    Bus::Sender tx(4);
    tx.send(1);  // nobody attached: dropped
    auto rx = tx.subscribe();
    tx.send(2);
    tx.send(3);
    std::vector<int> got;
    auto t = rx.take(got, 10);
    EXPECT_EQ(t.status, Status::events);
    EXPECT_EQ(got, (std::vector<int>{2, 3}));
    EXPECT_EQ(rx.take(got, 10).status, Status::empty);
}

TEST(Bus, TakeHonoursItsLimit) {
    Bus::Sender tx(8);
    auto rx = tx.subscribe();
    for (int i = 0; i < 5; ++i) tx.send(i);
    std::vector<int> got;
    EXPECT_EQ(rx.take(got, 3).count, 3u);
    EXPECT_EQ(rx.take(got, 3).count, 2u);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Bus, LagIsExactAndReceiverResumesAtOldestHeld) {
    Bus::Sender tx(4);
    auto exactly_full = tx.subscribe();
    auto behind = tx.subscribe();
    for (int i = 0; i < 4; ++i) tx.send(i);
    std::vector<int> got;
    // Exactly `capacity` behind is not yet lagged.
    EXPECT_EQ(exactly_full.take(got, 10).status, Status::events);
    EXPECT_EQ(got.size(), 4u);

    for (int i = 4; i < 7; ++i) tx.send(i);  // 7 sent, ring holds 3..6
    got.clear();
    auto t = behind.take(got, 10);
    EXPECT_EQ(t.status, Status::lagged);
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(behind.take(got, 10).status, Status::events);
    EXPECT_EQ(got, (std::vector<int>{3, 4, 5, 6}));
}

TEST(Bus, ClosedOnlyAfterLastSenderAndEverythingTaken) {
    std::optional<Bus::Sender> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    std::optional<Bus::Sender> copy = *tx;
    tx->send(1);
    tx.reset();
    std::vector<int> got;
    EXPECT_EQ(rx.take(got, 10).status, Status::events);
    EXPECT_EQ(rx.take(got, 10).status, Status::empty);  // a copy still holds it open
    copy.reset();
    EXPECT_EQ(rx.take(got, 10).status, Status::closed);
}

TEST(Bus, ParkedWaiterWakesOnSendAndOnClose) {
    asio::io_context loop;
    std::optional<Bus::Sender> tx(std::in_place, 4);
    auto rx = tx->subscribe();
    int wakes = 0;
    rx.async_wait(asio::bind_executor(loop, [&] { ++wakes; }));
    loop.poll();
    EXPECT_EQ(wakes, 0);  // nothing sent: it stays parked
    tx->send(7);
    loop.restart();  // poll() with nothing to do stopped the loop
    loop.poll();
    EXPECT_EQ(wakes, 1);

    std::vector<int> got;
    (void)rx.take(got, 10);
    loop.restart();
    rx.async_wait(asio::bind_executor(loop, [&] { ++wakes; }));
    tx.reset();
    loop.poll();
    EXPECT_EQ(wakes, 2);
}

// Many receivers on several threads, each a coroutine that waits and drains in batches:
// every one sees every event, in order, exactly once.
TEST(Bus, ManyReceiversOnManyThreadsSeeEverything) {
    constexpr int kEvents = 20000;
    constexpr int kLoops = 3;
    constexpr int kPerLoop = 8;
    Bus::Sender tx(1 << 16);  // large enough that nobody lags
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    for (int l = 0; l < kLoops; ++l) {
        loops.push_back(std::make_unique<asio::io_context>(1));
        for (int r = 0; r < kPerLoop; ++r) {
            asio::co_spawn(*loops.back(),
                           [rx = tx.subscribe(), &done, &failures]() mutable -> asio::awaitable<void> {
                               std::vector<int> got;
                               int expected = 0;
                               while (expected < kEvents) {
                                   co_await rx.async_wait(asio::use_awaitable);
                                   got.clear();
                                   auto t = rx.take(got, 256);
                                   if (t.status != Status::events) {
                                       if (t.status != Status::empty) ++failures;
                                       continue;
                                   }
                                   for (int v : got)
                                       if (v != expected++) ++failures;
                               }
                               ++done;
                           },
                           asio::detached);
        }
    }
    std::vector<std::thread> threads;
    for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
    for (int i = 0; i < kEvents; ++i) tx.send(i);
    for (auto& t : threads) t.join();
    EXPECT_EQ(done.load(), kLoops * kPerLoop);
    EXPECT_EQ(failures.load(), 0);
}

// A gate's distance is what send() reports; a sender waiting for room is released when the
// slowest gate reports progress, and only then; a dropped gate no longer holds anyone back.
TEST(BusGate, SenderSeesTheSlowestGateAndWaitsForIt) {
    using namespace std::chrono_literals;
    Bus::Sender tx(16);
    auto fast = tx.subscribe();
    fast.make_gate();
    auto slow = tx.subscribe();
    slow.make_gate();
    auto plain = tx.subscribe();  // not a gate: never counted
    std::vector<int> got;
    std::uint64_t behind = 0;
    for (int i = 0; i < 10; ++i) behind = tx.send(i);
    EXPECT_EQ(behind, 10u);
    fast.take(got, 100);
    fast.report_gate(fast.cursor());
    EXPECT_EQ(tx.send(10), 11u);  // `slow` has handed on nothing
    EXPECT_FALSE(tx.wait_for_room(4, 20ms));

    std::thread taker([&] {
        std::this_thread::sleep_for(50ms);
        std::vector<int> mine;
        slow.take(mine, 100);
        slow.report_gate(8);  // handed on 8 of them: 3 behind
    });
    EXPECT_TRUE(tx.wait_for_room(4, 5s));
    taker.join();
    EXPECT_EQ(tx.send(11), 1u + 3u);  // `fast` is 2 behind, `slow` 4

    { Bus::Receiver gone = std::move(slow); }  // its gate goes with it
    EXPECT_EQ(tx.send(12), 3u);
    EXPECT_TRUE(tx.wait_for_room(3, 0ms));
    (void)plain;
}

// Waits for a count of events: each waiter wakes when its own count is there, cancel_wait
// drops only its receiver's waiters, and waiters shuffled through the list round after round
// stay intact.
TEST(BusWait, EachWaiterWakesAtItsCountAndCancelDropsOnlyItsOwn) {
    asio::io_context ctx(1);
    Bus::Sender tx(64);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    std::vector<int> got;
    std::string woke;
    auto note = [&](const char* who) { return asio::bind_executor(ctx, [&woke, who] { woke += who; }); };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        woke.clear();
        b.async_wait_for(1, note("x"));
        a.async_wait_for(3, note("a"));
        b.cancel_wait();  // "x" never runs; "a" moves up the list
        b.async_wait_for(2, note("b"));
        tx.send(1);
        ctx.run();
        ctx.restart();
        EXPECT_EQ(woke, "");
        tx.send(2);
        ctx.run();
        ctx.restart();
        EXPECT_EQ(woke, "b");
        tx.send(3);
        ctx.run();
        ctx.restart();
        EXPECT_EQ(woke, "ba");
        got.clear();
        a.take(got, 10);
        b.take(got, 10);
        EXPECT_EQ(got.size(), 6u);
    }
}

}  // namespace
