// The records one upstream event travels in, from the translator's frame to every subscriber.
//
// An Event owns all of its text and its record tree; nothing inside it is shared with another
// Event. Events are built only by decode_event and never changed afterwards. Field order is
// declared order: the array form of the decoder and the member order of the JSON text follow it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel::core {

enum class EventKind : std::uint8_t { commit, identity, account };
enum class CommitOperation : std::uint8_t { create, update, delete_ };

// Wire and JSON names: exactly the lower-case words.
constexpr const char* to_string(EventKind k) {
    switch (k) {
        case EventKind::commit: return "commit";
        case EventKind::identity: return "identity";
        case EventKind::account: return "account";
    }
    return "";
}
constexpr const char* to_string(CommitOperation op) {
    switch (op) {
        case CommitOperation::create: return "create";
        case CommitOperation::update: return "update";
        case CommitOperation::delete_: return "delete";
    }
    return "";
}

// A parsed JSON value. Numbers keep the form they were written in: u64 for an integer written
// without sign that fits, i64 for one written with a minus sign that fits ("-0" included, held
// as 0 and written back as 0), double otherwise. Objects hold one
// member per key, sorted by key byte-wise ascending.
struct JsonValue {
    using Null = std::monostate;
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;

    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v;

    bool operator==(const JsonValue&) const = default;
};

struct Commit {
    std::string rev;
    CommitOperation operation{};
    std::string collection;
    std::string rkey;
    std::optional<std::string> cid;
    std::optional<JsonValue> record;

    bool operator==(const Commit&) const = default;
};

struct Account {
    std::int64_t seq{};
    std::string did;
    std::string time;
    bool active{};
    std::optional<std::string> status;

    bool operator==(const Account&) const = default;
};

struct Identity {
    std::int64_t seq{};
    std::string did;
    std::string time;
    std::optional<std::string> handle;

    bool operator==(const Identity&) const = default;
};

struct Event {
    std::string did;
    std::int64_t time_us{};
    EventKind kind{};
    std::optional<Commit> commit;
    std::optional<Account> account;
    std::optional<Identity> identity;

    bool operator==(const Event&) const = default;
};

}  // namespace vantrel::core
