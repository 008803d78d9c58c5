// The history writer: a backlog (a burst, a writer that was held up) is stored in commits of
// kBatchEvents with retention after each, so that one large commit does not take the file
// past max_bytes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "server/history/history.hpp"

namespace vantrel::history {
namespace {

namespace fs = std::filesystem;

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantrel-writer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static EventPtr event(std::int64_t time_us, std::size_t record_bytes) {
        std::string json = fmt::format(R"({{"did":"did:plc:a","time_us":{},"record":"{}"}})", time_us,
                                       std::string(record_bytes, 'x'));
        return std::make_shared<const PublishedEvent>("did:plc:a", time_us, "app.a", std::move(json));
    }

    // Waits (with a deadline) until the writer stored everything up to `end`.
    static void wait_stored(const History& h, std::uint64_t end) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (h.next_seq() < end) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << h.next_seq() << " of " << end;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    fs::path dir_;
};

TEST_F(HistoryTest, ABacklogGoesInCommitsThatKeepTheFileWithinMaxBytes) {
    // 20,000 events of a page each (80 MB) queued before the writer starts: it takes them at
    // once, as after a stall, through a store of 64 MiB.
    const config::History cfg{(dir_ / "h").string(), 86400, 64u << 20};
    auto h = History::open(cfg).value();
    constexpr std::uint64_t kEvents = 20000;
    for (std::uint64_t i = 0; i < kEvents; ++i) h->record(i, event(static_cast<std::int64_t>(i), 2100));
    h->start(vantrel::plain_threads());
    wait_stored(*h, h->base() + kEvents);
    h->stop();
    EXPECT_LE(fs::file_size(dir_ / "h" / "data.mdb"), cfg.max_bytes);
    EXPECT_GT(h->oldest_seq(), 0u);  // retention did drop the oldest
}

}  // namespace
}  // namespace vantrel::history
