// The frame-body decoder: the mapping of one JSON body onto an Event, read in one pass by
// JsonReader, no intermediate tree.
//
// A record is read in object form (members in any order, unknown ones skipped) or array form
// (one element per field, in declared order). The mapping reports its own faults (missing,
// duplicate and unexpected members, unknown variants, wrong types) through the reader, so they
// carry positions by the same rules. Errors raised by a record as a whole (missing field,
// duplicate field, short array) first finish the record's closing bracket the way the
// object/array reader would, so that, for example, "missing field" points at the `}`.
#include "core/decode.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/encode.hpp"
#include "core/json_reader.hpp"

namespace vantrel::core {

std::string DecodeError::message() const {
    std::string out = what;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

// How a value the record did not expect is named in "invalid type" messages.
std::string describe(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::u64: return "integer `" + std::to_string(n.u) + "`";
        case JsonNumber::i64: return "integer `" + std::to_string(n.i) + "`";
        case JsonNumber::f64: break;
    }
    std::string text;
    append_json_double(text, n.d);
    // Messages write exponents without the plus sign the JSON text carries: 1e16, 1e-7.
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    return "floating point `" + text + "`";
}

struct Decoder;

// The records: member names in declared order, the required ones, and how each member is read.
struct EventRecord {
    using Type = Event;
    static constexpr std::array<std::string_view, 6> names{"did",    "time_us", "kind",
                                                          "commit", "account", "identity"};
    static constexpr std::uint32_t required = 0b000111;
    static constexpr std::string_view name = "struct Event";
    static constexpr std::string_view length_text = "struct Event with 6 elements";
    static bool field(Decoder& d, int index, Event& e);
};
struct CommitRecord {
    using Type = Commit;
    static constexpr std::array<std::string_view, 6> names{"rev",  "operation", "collection",
                                                          "rkey", "cid",       "record"};
    static constexpr std::uint32_t required = 0b001111;
    static constexpr std::string_view name = "struct Commit";
    static constexpr std::string_view length_text = "struct Commit with 6 elements";
    static bool field(Decoder& d, int index, Commit& c);
};
struct AccountRecord {
    using Type = Account;
    static constexpr std::array<std::string_view, 5> names{"seq", "did", "time", "active",
                                                          "status"};
    static constexpr std::uint32_t required = 0b01111;
    static constexpr std::string_view name = "struct Account";
    static constexpr std::string_view length_text = "struct Account with 5 elements";
    static bool field(Decoder& d, int index, Account& a);
};
struct IdentityRecord {
    using Type = Identity;
    static constexpr std::array<std::string_view, 4> names{"seq", "did", "time", "handle"};
    static constexpr std::uint32_t required = 0b0111;
    static constexpr std::string_view name = "struct Identity";
    static constexpr std::string_view length_text = "struct Identity with 4 elements";
    static bool field(Decoder& d, int index, Identity& i);
};

template <class R>
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < R::names.size(); ++i) {
        const std::string_view n = R::names[i];
        if (n.size() == key.size() && std::memcmp(n.data(), key.data(), n.size()) == 0)
            return int(i);
    }
    return -1;
}

// The enumerations: variant names in declared order and the "expected one of" list.
struct KindEnum {
    using Type = EventKind;
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
    static constexpr std::array<EventKind, 3> values{EventKind::commit, EventKind::identity,
                                                     EventKind::account};
    static constexpr std::string_view one_of = "`commit`, `identity`, `account`";
};
struct OperationEnum {
    using Type = CommitOperation;
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
    static constexpr std::array<CommitOperation, 3> values{
        CommitOperation::create, CommitOperation::update, CommitOperation::delete_};
    static constexpr std::string_view one_of = "`create`, `update`, `delete`";
};

struct Decoder {
    explicit Decoder(std::string_view body) : r_(body) {}

    JsonReader r_;

    // ---- "invalid type": read the unexpected value to name it, then stop after it ----

    [[gnu::cold, gnu::noinline]] bool invalid_type(std::string_view expected) {
        std::string found;
        switch (r_.peek()) {
            case 'n':
                r_.advance();
                if (!r_.ident("ull")) return false;
                found = "null";
                break;
            case 't':
                r_.advance();
                if (!r_.ident("rue")) return false;
                found = "boolean `true`";
                break;
            case 'f':
                r_.advance();
                if (!r_.ident("alse")) return false;
                found = "boolean `false`";
                break;
            case '"': {
                r_.advance();
                std::string text;
                if (!r_.string(text)) return false;
                found = "string ";
                append_json_string(found, text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                JsonNumber n;
                if (!r_.number(n)) return false;
                found = describe(n);
                break;
            }
            default: return r_.fail_peek("expected value");
        }
        std::string what = "invalid type: ";
        what += found;
        what += ", expected ";
        what += expected;
        return r_.fail_read(std::move(what));
    }

    // ---- typed members ----

    bool string_member(std::string& out) {
        if (!r_.value_ahead()) return false;
        if (r_.peek() != '"') return invalid_type("a string");
        r_.advance();
        return r_.string(out);
    }

    // A null, read from its `n`, standing for an absent optional member.
    template <class T>
    bool absent(std::optional<T>& out) {
        r_.advance();
        out.reset();
        return r_.ident("ull");
    }

    bool optional_string_member(std::optional<std::string>& out) {
        r_.skip_ws();
        if (r_.at('n')) return absent(out);
        return string_member(out.emplace());
    }

    bool i64_member(std::int64_t& out) {
        if (!r_.value_ahead()) return false;
        const char c = r_.peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return invalid_type("i64");
        JsonNumber n;
        if (!r_.number(n)) return false;
        switch (n.kind) {
            case JsonNumber::i64: out = n.i; return true;
            case JsonNumber::u64:
                if (n.u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    return r_.fail_read("invalid value: integer `" + std::to_string(n.u) +
                                        "`, expected i64");
                out = std::int64_t(n.u);
                return true;
            case JsonNumber::f64: break;
        }
        return r_.fail_read("invalid type: " + describe(n) + ", expected i64");
    }

    bool bool_member(bool& out) {
        if (!r_.value_ahead()) return false;
        if (r_.peek() == 't') {
            r_.advance();
            out = true;
            return r_.ident("rue");
        }
        if (r_.peek() == 'f') {
            r_.advance();
            out = false;
            return r_.ident("alse");
        }
        return invalid_type("a boolean");
    }

    // A variant name, after its opening quote.
    template <class E>
    bool variant_name(typename E::Type& out) {
        std::string_view name;
        if (!r_.key(name)) return false;
        for (std::size_t i = 0; i < E::names.size(); ++i) {
            if (E::names[i] == name) {
                out = E::values[i];
                return true;
            }
        }
        std::string what = "unknown variant `";
        what += name;
        what += "`, expected one of ";
        what += E::one_of;
        return r_.fail_read(std::move(what));
    }

    // An enumeration member: "create", or the object form {"create":null}.
    template <class E>
    bool enum_member(typename E::Type& out) {
        if (!r_.value_ahead()) return false;
        if (r_.peek() == '"') {
            r_.advance();
            return variant_name<E>(out);
        }
        if (r_.peek() != '{') return r_.fail_peek("expected value");
        if (!r_.enter() || !r_.value_ahead()) return false;
        if (r_.peek() != '"') return invalid_type("variant identifier");
        r_.advance();
        if (!variant_name<E>(out) || !r_.colon() || !r_.value_ahead()) return false;
        if (r_.peek() != 'n') return invalid_type("unit");
        r_.advance();
        if (!r_.ident("ull")) return false;
        r_.leave();
        r_.skip_ws();
        if (r_.at_end()) return r_.fail_read("EOF while parsing an object");
        if (r_.peek() != '}') return r_.fail_read("expected value");
        r_.advance();
        return true;
    }

    template <class R>
    bool optional_record_member(std::optional<typename R::Type>& out) {
        r_.skip_ws();
        if (r_.at('n')) return absent(out);
        return record<R>(out.emplace());
    }

    bool optional_value_member(std::optional<JsonValue>& out) {
        r_.skip_ws();
        if (r_.at('n')) return absent(out);
        return r_.value(out.emplace());
    }

    // ---- records: object form or array form ----

    template <class R>
    bool record(typename R::Type& out) {
        if (!r_.value_ahead()) return false;
        if (r_.peek() == '{') {
            if (!r_.enter() || !record_object<R>(out)) return false;
        } else if (r_.peek() == '[') {
            if (!r_.enter() || !record_array<R>(out)) return false;
        } else {
            return invalid_type(R::name);
        }
        r_.leave();
        return true;
    }

    template <class R>
    bool record_object(typename R::Type& out) {
        std::uint32_t seen = 0;
        bool first = true;
        for (;;) {
            if (!r_.next_member(first)) return false;
            if (first) break;  // the closing brace is read before missing members are reported
            std::string_view name;
            if (!r_.key(name)) return false;
            const int index = field_index<R>(name);
            if (index < 0) {
                if (!r_.colon() || !r_.skip_value()) return false;
                continue;
            }
            const std::uint32_t bit = std::uint32_t(1) << index;
            if (seen & bit) {
                // Stops after the repeated name; only blanks and a closing brace would still
                // be read before the error is reported.
                r_.skip_ws();
                if (r_.at('}')) r_.advance();
                return r_.fail_read("duplicate field `" + std::string(R::names[index]) + "`");
            }
            seen |= bit;
            if (!r_.colon() || !R::field(*this, index, out)) return false;
        }
        if (const std::uint32_t missing = R::required & ~seen) {
            const int index = __builtin_ctz(missing);
            return r_.fail_read("missing field `" + std::string(R::names[index]) + "`");
        }
        return true;
    }

    // The array form: one element per field in declared order, no more, no fewer. Extra
    // elements are found where the closing bracket was due: "trailing characters" at the
    // first byte of the first extra element (or "trailing comma" at a `]` after a comma).
    template <class R>
    bool record_array(typename R::Type& out) {
        constexpr int count = int(R::names.size());
        bool first = true;
        for (int index = 0; index < count; ++index) {
            if (!r_.next_element(first)) return false;
            if (first) {
                return r_.fail_read("invalid length " + std::to_string(index) + ", expected " +
                                    std::string(R::length_text));
            }
            if (!R::field(*this, index, out)) return false;
        }
        r_.skip_ws();
        if (r_.at_end()) return r_.fail_peek("EOF while parsing a list");
        if (r_.peek() == ']') {
            r_.advance();
            return true;
        }
        if (r_.peek() == ',') {
            r_.advance();
            r_.skip_ws();
            if (r_.at(']')) return r_.fail_peek("trailing comma");
        }
        return r_.fail_peek("trailing characters");
    }

    bool decode(Event& event) {
        if (!record<EventRecord>(event)) return false;
        r_.skip_ws();
        if (!r_.at_end()) return r_.fail_peek("trailing characters");
        return true;
    }

    // After decode failed: what went wrong and where.
    DecodeError error() {
        const auto stop = r_.stop_position();
        return DecodeError{std::move(r_.failure()), stop.line, stop.column};
    }
};

bool EventRecord::field(Decoder& d, int index, Event& e) {
    switch (index) {
        case 0: return d.string_member(e.did);
        case 1: return d.i64_member(e.time_us);
        case 2: return d.enum_member<KindEnum>(e.kind);
        case 3: return d.optional_record_member<CommitRecord>(e.commit);
        case 4: return d.optional_record_member<AccountRecord>(e.account);
        default: return d.optional_record_member<IdentityRecord>(e.identity);
    }
}

bool CommitRecord::field(Decoder& d, int index, Commit& c) {
    switch (index) {
        case 0: return d.string_member(c.rev);
        case 1: return d.enum_member<OperationEnum>(c.operation);
        case 2: return d.string_member(c.collection);
        case 3: return d.string_member(c.rkey);
        case 4: return d.optional_string_member(c.cid);
        default: return d.optional_value_member(c.record);
    }
}

bool AccountRecord::field(Decoder& d, int index, Account& a) {
    switch (index) {
        case 0: return d.i64_member(a.seq);
        case 1: return d.string_member(a.did);
        case 2: return d.string_member(a.time);
        case 3: return d.bool_member(a.active);
        default: return d.optional_string_member(a.status);
    }
}

bool IdentityRecord::field(Decoder& d, int index, Identity& i) {
    switch (index) {
        case 0: return d.i64_member(i.seq);
        case 1: return d.string_member(i.did);
        case 2: return d.string_member(i.time);
        default: return d.optional_string_member(i.handle);
    }
}

}  // namespace

Result<Event, DecodeError> decode_event(std::string_view body) {
    Decoder decoder(body);
    Event event;
    if (decoder.decode(event)) return event;
    return decoder.error();
}

}  // namespace vantrel::core
