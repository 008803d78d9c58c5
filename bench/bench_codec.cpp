// Decode and encode throughput on typical events, in bytes of JSON text per second.
//
// Decode counts the frame body's bytes, encode the bytes written. Every subscriber encodes
// every event it is sent, so encode speed multiplies by the subscriber count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/decode.hpp"
#include "core/encode.hpp"

namespace {

using vantrel::core::decode_event;
using vantrel::core::encode_event_json;
using vantrel::core::Event;

// One benchmark input: `name` becomes the suffix of the names "decode/<name>" and "encode/<name>",
// and `body` views one of the constexpr literals below, so it stays valid for as long as the
// benchmarks run.
struct Sample {
    const char* name;
    std::string_view body;
};

// A post with text, languages, a creation time and a link embed (about 600 bytes).
constexpr std::string_view post =
    R"({"did":"did:plc:4xk2m7qpz3vnb6hy5rtlwe2a","time_us":1718000000123456,"kind":"commit",)"
    R"("commit":{"rev":"3kz2xq7mh4s2b","operation":"create","collection":"app.vantrel.feed.post",)"
    R"("rkey":"3kz2xq7lw5c2k","cid":"bafyreihx3v7qk2mzq4n5wyt6c7dplh2sgxe5aj3rkvb4ofu6yi7nl2tqme",)"
    R"("record":{"$type":"app.vantrel.feed.post","createdAt":"2024-06-10T06:13:20.123Z",)"
    R"("embed":{"$type":"app.vantrel.embed.external","external":{"description":)"
    R"("Notes from a week of rebuilding the garden shed, with photos and a parts list.",)"
    R"("title":"Rebuilding the shed","uri":"https://example.com/blog/2024/06/rebuilding-the-shed"}},)"
    R"("langs":["en"],"text":"Finally finished the shed this weekend. New roof, new door, )"
    R"(and the window actually opens now. Full write-up with the parts list is on the blog!"}}})";

// The same shape with non-ASCII text (the multibyte path of the string reader).
constexpr std::string_view post_ja =
    R"({"did":"did:plc:7hq3w2zr5kxm4tvc6ynpb2sd","time_us":1718000000223456,"kind":"commit",)"
    R"("commit":{"rev":"3kz2xr2ab7d2c","operation":"create","collection":"app.vantrel.feed.post",)"
    R"("rkey":"3kz2xr2aa3k2j","cid":"bafyreid5mvk3q7lwyt2zn4hx6c2fpg3sjx5ea7rkqb4ofu6yi7nl2tqmf",)"
    R"("record":{"$type":"app.vantrel.feed.post","createdAt":"2024-06-10T06:13:21.456Z",)"
    R"("langs":["ja"],"text":"今日はとてもいい天気ですね。新しい写真を撮りました！)"
    R"(朝ごはんも美味しかったし、週末が楽しみです。桜がまだ綺麗でした。"}}})";

// A like: a record holding a reference to the liked post (about 350 bytes).
constexpr std::string_view like =
    R"({"did":"did:plc:q2w3e4r5t6y7u8i9o0p1a2s3","time_us":1718000000323456,"kind":"commit",)"
    R"("commit":{"rev":"3kz2xs4cd5e2f","operation":"create","collection":"app.vantrel.feed.like",)"
    R"("rkey":"3kz2xs4cc2m2x","cid":"bafyreig2n4kq7lwyt2zm5hx6c3fpd3sjx5ea7rkqb4ofu6yi7nl2tqmg",)"
    R"("record":{"$type":"app.vantrel.feed.like","createdAt":"2024-06-10T06:13:22.789Z",)"
    R"("subject":{"cid":"bafyreihx3v7qk2mzq4n5wyt6c7dplh2sgxe5aj3rkvb4ofu6yi7nl2tqme",)"
    R"("uri":"vantrel://did:plc:4xk2m7qpz3vnb6hy5rtlwe2a/app.vantrel.feed.post/3kz2xq7lw5c2k"}}}})";

// An identity event whose seq, 8123456789, is larger than 2^32, so decoding it takes the 64-bit
// integer path, and whose optional handle is present.
constexpr std::string_view identity =
    R"({"did":"did:plc:z9x8c7v6b5n4m3l2k1j0h9g8","time_us":1718000000423456,"kind":"identity",)"
    R"("identity":{"seq":8123456789,"did":"did:plc:z9x8c7v6b5n4m3l2k1j0h9g8",)"
    R"("time":"2024-06-10T06:13:23.012Z","handle":"alice.example.com"}})";

// An account event with `active` false and an optional status present, so both the false branch
// and the optional string get measured.
constexpr std::string_view account =
    R"({"did":"did:plc:m1n2b3v4c5x6z7l8k9j0h1g2","time_us":1718000000523456,"kind":"account",)"
    R"("account":{"seq":8123456790,"did":"did:plc:m1n2b3v4c5x6z7l8k9j0h1g2",)"
    R"("time":"2024-06-10T06:13:24.345Z","active":false,"status":"deactivated"}})";

// Each entry is registered twice, once for decode and once for encode, so these five samples give
// ten benchmarks.
const Sample samples[] = {
    {"post", post}, {"post_ja", post_ja}, {"like", like}, {"identity", identity}, {"account", account},
};

// The encode benchmark needs a real Event to start from. A sample that does not decode stops the
// run with the decoder's message, so no benchmark ever measures an empty event.
Event must_decode(std::string_view body) {
    auto r = decode_event(body);
    if (!r) {
        std::fprintf(stderr, "bench sample does not decode: %s\n", r.error().message().c_str());
        std::abort();
    }
    return std::move(*r);
}

// Decodes the same body on every iteration. DoNotOptimize keeps the result alive, so the compiler
// cannot drop the call whose result is never used.
void decode(benchmark::State& state, std::string_view body) {
    for (auto _ : state) {
        auto r = decode_event(body);
        benchmark::DoNotOptimize(r);
    }
    // Bytes are counted per iteration from the input size: the 600-byte post over 1,000,000
    // iterations reports 600,000,000 bytes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
}

// Decoding happens once, before the timed loop, so only encode_event_json and its allocation are
// measured.
void encode(benchmark::State& state, std::string_view body) {
    const Event event = must_decode(body);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = encode_event_json(event);
        // Every iteration encodes the same event, so the size kept from the last iteration stands
        // for all of them.
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// Runs at static initialization, before the benchmark library lists or runs anything. The bool
// only exists to force the lambda to run. Each RegisterBenchmark passes `s.body` as the second
// argument of `decode` or `encode`.
const bool registered = [] {
    for (const auto& s : samples) {
        benchmark::RegisterBenchmark((std::string("decode/") + s.name).c_str(), decode, s.body);
        benchmark::RegisterBenchmark((std::string("encode/") + s.name).c_str(), encode, s.body);
    }
    return true;
}();

}  // namespace
