// compress_message: one self-contained zstd frame per message, made with the compiled-in
// dictionary, checked with the library's own decoder.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>  // ZSTD_getErrorCode

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/bus/compression.hpp"

namespace {

using vantrel::compress_message;
using vantrel::compression_dictionary;

constexpr unsigned kDictionaryId = 1447120468;  // 0x56414E54, the shipped file's ID

const std::string kPost =
    R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k2","operation":"create","collection":"app.bsky.feed.post","rkey":"r1","cid":"bafy","record":{"text":"hello"}}})";
const std::string kIdentity =
    R"({"did":"did:plc:xyz","time_us":1,"kind":"identity","identity":{"seq":5,"did":"did:plc:xyz","time":"2024-01-01T00:00:00.000Z","handle":"alice.test"}})";

std::string_view dictionary() {
    auto d = compression_dictionary();
    return d ? *d : std::string_view{};
}

// Decompresses one frame with streaming, so that a frame without a content size works.
// Returns false (and the error name in `out`) when the decoder refuses the frame.
bool decompress(std::string_view frame, std::string_view dict, std::string& out) {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::size_t r = dict.empty() ? 0 : ZSTD_DCtx_loadDictionary(dctx, dict.data(), dict.size());
    out.clear();
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    char buf[4096];
    while (!ZSTD_isError(r)) {
        ZSTD_outBuffer ob{buf, sizeof buf, 0};
        r = ZSTD_decompressStream(dctx, &ob, &in);
        out.append(buf, ob.pos);
        if (r == 0) break;                                    // frame complete
        if (in.pos == in.size && ob.pos < ob.size) break;     // truncated input
    }
    ZSTD_freeDCtx(dctx);
    if (ZSTD_isError(r)) {
        out = ZSTD_getErrorName(r);
        return false;
    }
    // Exactly one complete frame, nothing after it.
    return r == 0 && in.pos == in.size;
}

std::string compressed(std::string_view input) {
    auto r = compress_message(input);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::string();
}

TEST(CompressionDictionary, IsTheShippedFile) {
    const std::string_view dict = dictionary();
    ASSERT_EQ(dict.size(), 112640u);
    EXPECT_EQ(dict.substr(0, 4), std::string_view("\x37\xA4\x30\xEC", 4));
    EXPECT_EQ(ZSTD_getDictID_fromDict(dict.data(), dict.size()), kDictionaryId);
    // Every call yields the same bytes in place.
    EXPECT_EQ(compression_dictionary()->data(), dict.data());
}

TEST(CompressMessage, RoundTripsExactBytes) {
    std::mt19937 rng(7);
    std::string random_bytes(1 << 20, '\0');
    for (auto& c : random_bytes) c = static_cast<char>(rng());
    std::string repeated_json;
    while (repeated_json.size() < (1u << 20)) repeated_json += kPost;

    const std::pair<const char*, std::string> inputs[] = {
        {"empty", ""},
        {"one byte", "{"},
        {"commit", kPost},
        {"identity", kIdentity},
        {"1 MB of JSON", repeated_json},
        {"1 MB of random bytes", random_bytes},
    };
    const std::string_view dict = dictionary();
    for (const auto& [name, input] : inputs) {
        SCOPED_TRACE(name);
        const std::string frame = compressed(input);
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());

        ZSTD_frameHeader h{};
        ASSERT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
        EXPECT_EQ(h.frameType, ZSTD_frame);
        EXPECT_EQ(h.dictID, kDictionaryId);
        EXPECT_EQ(h.dictID, ZSTD_getDictID_fromDict(dict.data(), dict.size()));
        EXPECT_EQ(h.checksumFlag, 0u);
        EXPECT_EQ(h.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);

        std::string back;
        ASSERT_TRUE(decompress(frame, dict, back)) << back;
        EXPECT_TRUE(back == input) << "decoded " << back.size() << " bytes of " << input.size();
    }
}

TEST(CompressMessage, OneShotDecoderWithDictionary) {
    const std::string frame = compressed(kPost);
    const std::string_view dict = dictionary();
    std::string back(kPost.size() + 64, '\0');
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    const std::size_t n = ZSTD_decompress_usingDict(dctx, back.data(), back.size(), frame.data(),
                                                    frame.size(), dict.data(), dict.size());
    ZSTD_freeDCtx(dctx);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    back.resize(n);
    EXPECT_EQ(back, kPost);
}

// A frame names its dictionary by ID; a decoder holding another dictionary, or none, must
// refuse it for that reason rather than decode it into something else.
TEST(CompressMessage, RefusedUnderAnotherDictionaryId) {
    const std::string frame = compressed(kPost);
    ZSTD_frameHeader h{};
    ASSERT_EQ(ZSTD_getFrameHeader(&h, frame.data(), frame.size()), 0u);
    ASSERT_EQ(h.dictID, kDictionaryId);

    // The shipped dictionary with only its ID changed: same tables, so nothing but the ID
    // can be the reason for a refusal. The ID is the little-endian word after the magic.
    std::string renumbered(dictionary());
    ASSERT_GE(renumbered.size(), 8u);
    renumbered[4] = static_cast<char>(renumbered[4] + 1);
    ASSERT_NE(ZSTD_getDictID_fromDict(renumbered.data(), renumbered.size()), kDictionaryId);

    const std::pair<const char*, std::string> others[] = {
        {"no dictionary", ""},
        {"raw content, which has no ID", std::string(4096, 'x')},
        {"the shipped dictionary under another ID", renumbered},
    };
    for (const auto& [name, other] : others) {
        SCOPED_TRACE(name);
        ZSTD_DCtx* dctx = ZSTD_createDCtx();
        std::string back(kPost.size() + 64, '\0');
        const std::size_t n = ZSTD_decompress_usingDict(dctx, back.data(), back.size(), frame.data(),
                                                        frame.size(), other.data(), other.size());
        ZSTD_freeDCtx(dctx);
        ASSERT_TRUE(ZSTD_isError(n)) << "decoded " << n << " bytes";
        EXPECT_EQ(ZSTD_getErrorCode(n), ZSTD_error_dictionary_wrong) << ZSTD_getErrorName(n);
    }
}

TEST(CompressMessage, FramesAreIndependent) {
    const std::string_view dict = dictionary();
    const std::string first = compressed(kPost);
    const std::string second = compressed(kPost);
    const std::string third = compressed(kIdentity);
    // Nothing carries over between calls: the same input gives the same frame.
    EXPECT_EQ(first, second);
    std::string back;
    for (const auto* f : {&third, &second, &first}) {
        const std::string& want = f == &third ? kIdentity : kPost;
        ASSERT_TRUE(decompress(*f, dict, back)) << back;
        EXPECT_EQ(back, want);
    }
}

TEST(CompressMessage, ConcurrentCallsGiveIdenticalFrames) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const std::string want_post = compressed(kPost);
    const std::string want_identity = compressed(kIdentity);
    std::atomic<int> ready{0};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                const bool post = (i + t) % 2 == 0;
                auto r = compress_message(post ? kPost : kIdentity);
                if (!r || *r != (post ? want_post : want_identity)) mismatches.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(CompressAppend, AppendsAfterExistingBytes) {
    std::string out = "prefix";
    ASSERT_TRUE(vantrel::compress_append(out, kPost));
    ASSERT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(out.substr(6), compressed(kPost));
}

}  // namespace
