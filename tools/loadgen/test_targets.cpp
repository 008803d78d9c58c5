// The load generator's request targets: what the server will parse out of them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/loadgen/targets.hpp"
#include "tools/wsclient/handshake.hpp"

namespace vantrel::loadgen {
namespace {

// The server's limit on a request head (server/http.hpp, kHeaderLimit).
constexpr std::size_t server_head_limit = 8 * 1024;
// Its colons must come back percent-encoded in the target.
const std::string pool_did = "did:plc:abcdefghijklmnopqrstuvwx";

// key -> every value given for it, in order, still percent-encoded.
std::multimap<std::string, std::string> query_of(std::string_view target) {
    // A multimap keeps repeated keys, so count() reveals a key that is given twice.
    std::multimap<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        out.emplace(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
        // After the last pair there is no '&', so the empty view ends the loop.
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return out;
}

// Requires exactly one wantedDids key. Its values are split the way the dids file is and stay
// percent-encoded.
std::vector<std::string> wanted_dids(const std::string& target) {
    const auto q = query_of(target);
    EXPECT_EQ(q.count("wantedDids"), 1u) << target;
    const auto it = q.find("wantedDids");
    return it == q.end() ? std::vector<std::string>() : split_did_line(it->second);
}

// The cases mark each range boundary: 61 is the last one-character value, 62 the first
// two-character one, 3843 is 62²−1, and 14776335 is 62⁴−1.
TEST(LoadgenTargets, Base62IsShortestAndDistinct) {
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0"}, {9, "9"}, {10, "A"}, {35, "Z"}, {36, "a"}, {61, "z"},
        {62, "10"}, {3843, "zz"}, {3844, "100"}, {14776335, "zzzz"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(base62(n), text) << n;
}

TEST(LoadgenTargets, SplitsDidLines) {
    // Blanks and a trailing \r are trimmed, empty pieces vanish, and a line that is empty or only
    // separators yields nothing.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"did:plc:a", {"did:plc:a"}},
        {" did:plc:a , did:web:b ,, x\r", {"did:plc:a", "did:web:b", "x"}},
        {"", {}},
        {" , ,", {}},
    };
    for (const auto& [line, dids] : cases) EXPECT_EQ(split_did_line(line), dids) << line;
}

TEST(LoadgenTargets, OneWantedDidsKeyHoldingLineAndGeneratedDids) {
    const Targets t("/subscribe", {"app.post", "app.like"}, {{pool_did, "did:web:x.example"}, {"did:plc:b"}},
                    3, false, std::int64_t{1714557600000000});
    const std::string target = t.target(2, true);  // line 0 again
    EXPECT_EQ(target.rfind("/subscribe?wantedCollections=app.post,app.like&wantedDids=", 0), 0u) << target;
    const auto q = query_of(target);
    EXPECT_EQ(q.count("cursor"), 1u);
    EXPECT_EQ(q.find("cursor")->second, "1714557600000000");
    EXPECT_EQ(q.find("compress")->second, "true");
    // Colons are percent-encoded (the server decodes them); the generated values follow.
    EXPECT_EQ(wanted_dids(target),
              (std::vector<std::string>{"did%3Aplc%3Aabcdefghijklmnopqrstuvwx", "did%3Aweb%3Ax.example", "6", "7", "8"}));
    EXPECT_EQ(wanted_dids(t.target(1, false)), (std::vector<std::string>{"did%3Aplc%3Ab", "3", "4", "5"}));
    EXPECT_EQ(query_of(t.target(1, false)).count("compress"), 0u);
    // The longest line has 2 dids, and adding the 3 extras gives 5.
    EXPECT_EQ(t.max_dids(), 5u);

    // No dids at all: no wantedDids key.
    const Targets none("/subscribe", {}, {}, 0, false, std::nullopt);
    // With no collections, dids, cursor or compress, the path comes back unchanged.
    EXPECT_EQ(none.target(5, false), "/subscribe");
    // compress is the first key here, so the test expects it to open the query with '?'.
    EXPECT_EQ(none.target(5, true), "/subscribe?compress=true");
}

TEST(LoadgenTargets, GeneratedDidsAreDistinctAcrossSubscribersUnlessShared) {
    const Targets distinct("/subscribe", {}, {}, 40, false, std::nullopt);
    const Targets shared("/subscribe", {}, {}, 40, true, std::nullopt);
    std::set<std::string> all;
    for (std::uint64_t i = 0; i < 50; ++i) {
        for (const auto& d : wanted_dids(distinct.target(i, false))) {
            // These numbers stay below 2,000, which encode in at most two characters, so no value
            // can hold the three characters "did".
            EXPECT_EQ(d.find("did"), std::string::npos);  // never a real did's form
            all.insert(d);
        }
        EXPECT_EQ(wanted_dids(shared.target(i, false)), wanted_dids(shared.target(0, false)));
    }
    // Subscriber i's numbers run from i × 40 to i × 40 + 39, so the 50 ranges never overlap.
    EXPECT_EQ(all.size(), 50u * 40u);
}

// The largest lists the fan-out benchmark asks for must fit in the server's request head.
TEST(LoadgenTargets, LargestBenchmarkRequestsFitTheServerHead) {
    struct Case {
        const char* what;
        Targets targets;
        std::uint64_t subscriber;
        std::size_t dids;
    };
    // The shared list of numbers 0..2665 takes 62 one-character values, 2,604 two-character ones
    // and 2,665 commas: 7,935 bytes before anything else in the head. For subscriber 9999 the 999
    // numbers start at 9,989,001, each four characters.
    const std::vector<Case> cases = {
        {"2,666 shared", Targets("/subscribe", {}, {}, 2666, true, std::nullopt), 0, 2666},
        {"pool did + 999 distinct, last of 10,000",
         Targets("/subscribe", {}, {{pool_did}}, 999, false, std::nullopt), 9999, 1000},
    };
    for (const auto& c : cases) {
        const std::string target = c.targets.target(c.subscriber, true);
        EXPECT_EQ(wanted_dids(target).size(), c.dids) << c.what;
        // The limit applies to the whole request head, so the target is measured inside a full
        // upgrade request.
        const std::string request = wsclient::build_upgrade_request(
            "127.0.0.1:65535", target, "dGhlIHNhbXBsZSBub25jZQ==", "vantrel-loadgen/0.1.0");
        EXPECT_LE(request.size(), server_head_limit) << c.what;
    }
}

}  // namespace
}  // namespace vantrel::loadgen
