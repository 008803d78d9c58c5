/*
 * Generates a seeded stream of synthetic events: commits carrying JSON record bodies, identity
 * changes and account status changes. A small xoshiro-style Rng drives every choice, and helpers
 * turn its output into random identifiers, sortable time-based TIDs and ISO-8601 timestamps, and
 * into weighted picks among collections, operations and languages. SyntheticGenerator holds a
 * fixed pool of DIDs and handles built from its own RNG stream, plus an event RNG and a rising
 * sequence number. Each call to next() draws an account and an event kind, then dispatches to
 * make_commit, make_identity or make_account. Record bodies are JsonValue objects whose members
 * are sorted by key, and post text is built together with its byte-offset facets.
 */
#include "tools/common/synthetic.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

namespace vantrel::tools {

using core::JsonValue;

// ---------------------------------------------------------------------------------------------
// Random numbers

namespace {

// One splitmix64 step: it advances the caller's state by a fixed increment and mixes the result
// with two xor-shift-multiply rounds. The constructor calls it four times on one seed to fill all
// four state words.
std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Rotate left by k. The callers pass only 7 and 45, so both shift counts stay inside 1–63.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(std::uint64_t seed) {
    for (auto& s : s_) s = splitmix64(seed);
}

// A xoshiro256**-style step. The output is taken from s_[1] before the state is shuffled, and the
// xor lines must run in exactly this order, because each one reads words that the previous lines
// changed.
std::uint64_t Rng::next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

std::uint64_t Rng::below(std::uint64_t n) {
    // Multiply-shift with rejection of the short last interval: unbiased for every n.
    const std::uint64_t threshold = (0 - n) % n;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
        // The high word of next()·n is floor(x·n / 2^64), which is always below n. Accepting only
        // low words ≥ threshold leaves every result with the same number of accepted x values.
        if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
    }
}

// True with probability percent/100. chance(10) succeeds when below(100) returns 0–9; 0 never
// succeeds, and 100 or more always does.
bool Rng::chance(unsigned percent) { return below(100) < percent; }

// Keeps the top 53 bits and scales them by 2^-53, giving an evenly spaced double in [0, 1) that
// never reaches 1.0.
double Rng::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

// ---------------------------------------------------------------------------------------------
// Identifiers and times

namespace {

// Lowercase letters followed by the digits 2–7, 32 symbols in all, so below(32) indexes it
// directly.
constexpr std::string_view base32_lower = "abcdefghijklmnopqrstuvwxyz234567";
// The sortable alphabet: digits first, so that the text order of two TIDs is their time order.
constexpr std::string_view base32_sortable = "234567abcdefghijklmnopqrstuvwxyz";

// Returns n characters, each drawn uniformly from base32_lower.
std::string random_base32(Rng& rng, std::size_t n) {
    std::string s(n, ' ');
    for (auto& c : s) c = base32_lower[rng.below(32)];
    return s;
}

// Days since 1970-01-01 to a proleptic Gregorian date (from the well-known civil-from-days
// algorithm); valid for any day count an int64 microsecond time can produce.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Worked trace: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which yield d 1, m
    // 1 and y 1970, i.e. 1970-01-01.
    z += 719468;
    // Floor division for negative day counts, so the 400 years before era 0 form era −1 rather
    // than sharing era 0.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Internal months count from March (mp 0 is March), so the leap day falls at the end of each
    // internal year.
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the internal year that began the previous March, hence the +1
    // when m ≤ 2.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Division rounding toward negative infinity, which C++ / does not do for mixed signs.
// floor_div(-1, 1000) first truncates to 0, then sees a nonzero remainder with differing signs and
// returns -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Appends v in decimal, left-padded with zeros to at least width digits, and never truncates a
// longer number. (7, 2) appends "07", (2024, 2) appends "2024", and width 1 adds no padding. buf
// holds the 20 digits of any uint64.
void append_digits(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += buf[--n];
}

}  // namespace

std::string make_did(Rng& rng) { return "did:plc:" + random_base32(rng, 24); }

std::string make_cid(Rng& rng) { return "bafyrei" + random_base32(rng, 52); }

std::string make_tid(std::int64_t time_us, unsigned clock_id) {
    // 53 bits of microseconds, then 10 bits of clock id; the top bit stays 0.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(time_us, 0)) &
                    ((std::uint64_t{1} << 53) - 1);
    // Negative times clamp to 0, times past 2^53 µs wrap under the mask, and clock_id keeps only
    // its low 10 bits. The resulting 63-bit value becomes 13 base32 digits.
    std::uint64_t v = (us << 10) | (clock_id & 0x3ff);
    std::string s(13, ' ');
    // Writes from the right, 5 bits per character, so time 0 with clock id 1 gives
    // "2222222222223". The leftmost character sees only 3 value bits, so it is always one of the
    // first 8 symbols.
    for (int i = 12; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = base32_sortable[v & 31];
        v >>= 5;
    }
    return s;
}

// Formats microseconds since the Unix epoch as YYYY-MM-DDTHH:MM:SS.mmmZ in UTC, flooring away
// sub-millisecond digits. Flooring at each step keeps pre-1970 times right: -1 gives ms -1, secs
// -1, days -1 and sod 86399, hence 1969-12-31T23:59:59.999Z.
std::string iso_time(std::int64_t time_us) {
    const std::int64_t ms = floor_div(time_us, 1000);
    const std::int64_t secs = floor_div(ms, 1000);
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    std::int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    std::string out;
    out.reserve(24);
    // A negative year is written as '-' plus its zero-padded magnitude. Years above 9999 simply
    // print more than four digits.
    if (y < 0) out += '-';
    append_digits(out, static_cast<std::uint64_t>(y < 0 ? -y : y), 4);
    out += '-';
    append_digits(out, m, 2);
    out += '-';
    append_digits(out, d, 2);
    out += 'T';
    append_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
    out += ':';
    append_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
    out += '.';
    append_digits(out, static_cast<std::uint64_t>(ms - secs * 1000), 3);
    out += 'Z';
    return out;
}

// ---------------------------------------------------------------------------------------------
// Building record values

namespace {

JsonValue str(std::string s) { return JsonValue{std::move(s)}; }
JsonValue num(std::uint64_t n) { return JsonValue{n}; }

// An object with its members sorted by key, as decode_event holds them.
JsonValue obj(std::initializer_list<JsonValue::Member> members) {
    JsonValue::Object o(members);
    std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return JsonValue{std::move(o)};
}

// Same as the list form, for objects built step by step with emplace_back. Callers append members
// in any order and rely on this sort; for example, an external embed's "thumb" is appended after
// "uri" but ends up before it.
JsonValue obj(JsonValue::Object o) {
    std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return JsonValue{std::move(o)};
}

JsonValue arr(JsonValue::Array a) { return JsonValue{std::move(a)}; }

// Uniform choice of one element. With repeated entries, as in handle_domains, a value's chance is
// its count divided by N.
template <class T, std::size_t N>
const T& pick(Rng& rng, const std::array<T, N>& items) {
    return items[rng.below(N)];
}

// Index into `weights` chosen with probability proportional to its weight.
template <std::size_t N>
std::size_t weighted(Rng& rng, const std::array<unsigned, N>& weights) {
    unsigned total = 0;
    for (auto w : weights) total += w;
    // r is uniform in [0, total), and the loop subtracts weights until r falls inside one. With
    // collection_weights (total 100), r = 30 skips post (30 ≥ 26, so r becomes 4) and lands on
    // like. A zero weight can never be chosen.
    auto r = static_cast<unsigned>(rng.below(total));
    for (std::size_t i = 0; i < N; ++i) {
        if (r < weights[i]) return i;
        r -= weights[i];
    }
    // Reached only if the loop does not return, which cannot happen while r < total.
    return N - 1;
}

// collection_names() lists these in this order, and that order is also the row order of
// collection_weights and operation_weights.
constexpr std::string_view coll_post = "app.vantrel.feed.post";
constexpr std::string_view coll_like = "app.vantrel.feed.like";
constexpr std::string_view coll_repost = "app.vantrel.feed.repost";
constexpr std::string_view coll_follow = "app.vantrel.graph.follow";
constexpr std::string_view coll_profile = "app.vantrel.actor.profile";
constexpr std::string_view coll_block = "app.vantrel.graph.block";

// Share of each collection among commits, in percent, in collection_names() order: likes
// dominate a real stream, then posts, reposts and follows; profiles and blocks are rare.
constexpr std::array<unsigned, 6> collection_weights = {26, 44, 12, 11, 4, 3};

// Share of create / update / delete per collection, in percent. Likes, reposts, follows and
// blocks are never edited, only undone; a profile is created once and then updated.
constexpr std::array<std::array<unsigned, 3>, 6> operation_weights = {{
    {88, 2, 10},
    {90, 0, 10},
    {91, 0, 9},
    {88, 0, 12},
    {15, 85, 0},
    {85, 0, 15},
}};

// The word list for one language. separator joins words, and an empty one (ja) also means
// sentences are joined with nothing. code is written into a post's langs array.
struct Language {
    std::string_view code;
    std::string_view separator;
    std::array<std::string_view, 40> words;
};

// Index 0 is English, which is used for URLs, alt text and link cards; language_weights follows
// this order.
const std::array<Language, 5> languages = {{
    {"en", " ", {"the",      "a",       "just",     "finally", "really",   "new",      "today",
                 "morning",  "coffee",  "weekend",  "project", "release",  "thread",   "photo",
                 "music",    "city",    "train",    "late",    "again",    "love",     "this",
                 "that",     "we",      "you",      "shipped", "reading",  "about",    "how",
                 "why",      "people",  "garden",   "rain",    "sunset",   "code",     "build",
                 "test",     "honestly", "great",   "tiny",    "thoughts"}},
    {"ja", "", {"今日は", "とても",   "いい天気", "ですね",   "新しい",   "写真",     "を",
                "撮りました", "朝ごはん", "美味しい", "ちょっと", "眠い",     "仕事",     "終わった",
                "週末",   "楽しみ",   "猫",       "かわいい", "電車",     "遅れた",   "コーヒー",
                "飲みたい", "本当に",   "ありがとう", "よろしく", "お願いします", "桜",     "綺麗",
                "雨",     "降ってる", "プロジェクト", "完成",  "した",     "、",       "。",
                "！",     "でも",     "やっぱり", "東京",     "京都"}},
    {"pt", " ", {"hoje",     "não",     "então",    "você",    "também",   "café",     "manhã",
                 "coração",  "amanhã",  "obrigado", "lição",   "saudade",  "praia",    "música",
                 "trabalho", "cidade",  "mais",     "muito",   "bom",      "dia",      "noite",
                 "chuva",    "sol",     "gente",    "vida",    "ótimo",    "fácil",    "difícil",
                 "pão",      "irmão",   "avó",      "até",     "já",       "é",        "está",
                 "só",       "nós",     "férias",   "começar", "terminar"}},
    {"de", " ", {"heute",   "schön",   "Grüße",    "über",     "Straße",   "Bäcker",   "früh",
                 "müde",    "Käse",    "Brötchen", "endlich",  "wieder",   "Arbeit",   "Wochenende",
                 "Zug",     "Verspätung", "wirklich", "gemütlich", "Kaffee", "Regen",   "Sonne",
                 "Fußball", "Spiel",   "gewonnen", "Größe",    "Tür",      "öffnen",   "nächste",
                 "Woche",   "Stadt",   "Freunde",  "Geschäft", "fertig",   "gut",      "sehr",
                 "ich",     "wir",     "das",      "ist",      "nicht"}},
    {"es", " ", {"hoy",     "mañana",  "año",      "niño",     "señora",   "café",     "canción",
                 "corazón", "más",     "también",  "aquí",     "allí",     "qué",      "día",
                 "noche",   "trabajo", "ciudad",   "playa",    "música",   "lluvia",   "sol",
                 "amigos",  "familia", "fútbol",   "partido",  "ganamos",  "pequeño",  "gracias",
                 "por",     "favor",   "mucho",    "muy",      "bueno",    "difícil",  "fácil",
                 "están",   "está",    "estoy",    "cansado",  "feliz"}},
}};

// Share of each language among posts, in percent, in `languages` order.
constexpr std::array<unsigned, 5> language_weights = {62, 14, 9, 7, 8};

// Several entries are multi-code-point sequences with larger byte lengths, which matters because
// facets count bytes.
constexpr std::array<std::string_view, 24> emoji = {
    "😀", "😂", "🥲", "😍", "🤔", "🙃", "😭", "🔥", "✨", "🎉", "❤️", "👍",
    "🙏", "👀", "💯", "🌸", "☕", "🐈", "🌧️", "🚆", "📷", "🎶", "👩‍💻", "🏳️‍🌈"};

constexpr std::array<std::string_view, 16> tags = {
    "art", "photography", "music", "books", "coding", "caturday", "gardening", "running",
    "travel", "food", "science", "gamedev", "sunset", "release", "news", "mood"};

constexpr std::array<std::string_view, 8> link_hosts = {
    "example.com", "example.org", "example.net", "news.example.com",
    "blog.example.org", "video.example.net", "docs.example.com", "shop.example.org"};

constexpr std::array<std::string_view, 12> syllables = {
    "ka", "ri", "mo", "na", "lu", "te", "so", "vi", "ren", "dal", "mi", "jo"};

// vantrel.social appears three times, so three handles in five use it.
constexpr std::array<std::string_view, 5> handle_domains = {
    "vantrel.social", "vantrel.social", "vantrel.social", "example.com", "example.org"};

// One of these, picked uniformly, becomes the status of an inactive account.
constexpr std::array<std::string_view, 4> inactive_statuses = {
    "deactivated", "takendown", "suspended", "deleted"};

constexpr std::array<std::string_view, 3> image_types = {"image/jpeg", "image/png", "image/webp"};

// Concatenates 2–4 random syllables, the decimal index and a domain, e.g. "karimo17.example.com"
// for index 17.
std::string make_handle(Rng& rng, std::size_t index) {
    std::string name;
    const auto parts = 2 + rng.below(3);
    for (std::uint64_t i = 0; i < parts; ++i) name += pick(rng, syllables);
    // The index keeps handles unique within the pool.
    append_digits(name, index, 1);
    return name + "." + std::string(pick(rng, handle_domains));
}

// Returns n words, each picked independently and uniformly from lang, joined with its separator. n
// = 0 gives an empty string, which is how an image gets empty alt text.
std::string words(Rng& rng, const Language& lang, std::uint64_t n) {
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i > 0) out += lang.separator;
        out += pick(rng, lang.words);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The generator

const std::vector<std::string>& SyntheticGenerator::collection_names() {
    // Built once on first use and shared. make_commit indexes it with the collection chosen from
    // collection_weights, so its order must stay aligned with the weight tables.
    static const std::vector<std::string> names = {
        std::string(coll_post),    std::string(coll_like),   std::string(coll_repost),
        std::string(coll_follow),  std::string(coll_profile), std::string(coll_block)};
    return names;
}

SyntheticGenerator::SyntheticGenerator(std::uint64_t seed) : rng_(seed) {
    // The pool comes from its own stream, so it does not depend on how many events are drawn.
    Rng pool_rng(seed ^ 0x5eed'0f'acc0'0175ULL);
    dids_.reserve(account_count);
    handles_.reserve(account_count);
    // An account is an index into dids_ and handles_, which are filled in parallel; handle i
    // carries i as digits.
    for (std::size_t i = 0; i < account_count; ++i) {
        dids_.push_back(make_did(pool_rng));
        handles_.push_back(make_handle(pool_rng, i));
    }
    // The starting sequence number falls in [1,000,000,000, 2,000,000,000). next() adds 1–8 before
    // each event, so every emitted seq exceeds it.
    seq_ = 1'000'000'000 + static_cast<std::int64_t>(rng_.below(1'000'000'000));
}

std::size_t SyntheticGenerator::pick_account() {
    // Activity is skewed: u^3 puts half of the events on the 12% most active accounts.
    const double u = rng_.unit();
    // u³ < 0.125 exactly when u < 0.5, so half the draws land in the lowest eighth of the indices;
    // for example, u = 0.5 with 1000 accounts gives 125. Because u < 1, the result is always a
    // valid index.
    return static_cast<std::size_t>(u * u * u * static_cast<double>(dids_.size()));
}

core::Event SyntheticGenerator::next(std::int64_t time_us) {
    // The upstream sequence advances with every event, commits included; only identity and
    // account events carry it, so theirs rise strictly with gaps.
    seq_ += 1 + static_cast<std::int64_t>(rng_.below(8));
    const std::size_t account = pick_account();
    // 0–89 gives a commit (90%), 90–94 an identity event (5%) and 95–99 an account event (5%).
    const auto kind = rng_.below(100);
    if (kind < 90) return make_commit(time_us, account);
    if (kind < 95) return make_identity(time_us, account);
    return make_account(time_us, account);
}

// Returns an ISO time between 0 and just under 2 s before time_us; both identity and account
// events use it for their time.
std::string SyntheticGenerator::change_time(std::int64_t time_us) {
    // The change happened a little before the translator saw it.
    return iso_time(time_us - static_cast<std::int64_t>(rng_.below(2'000'000)));
}

// Builds an identity event for the pool account, stamped with the current seq_ and a change time
// slightly before time_us.
core::Event SyntheticGenerator::make_identity(std::int64_t time_us, std::size_t account) {
    core::Identity id;
    id.seq = seq_;
    id.did = dids_[account];
    id.time = change_time(time_us);
    // chance(10) fails 90% of the time, so 90% of identity events carry the pool handle; the rest
    // leave handle at its default.
    if (!rng_.chance(10)) id.handle = handles_[account];
    core::Event ev;
    ev.did = dids_[account];
    ev.time_us = time_us;
    ev.kind = core::EventKind::identity;
    ev.identity = std::move(id);
    return ev;
}

core::Event SyntheticGenerator::make_account(std::int64_t time_us, std::size_t account) {
    core::Account acc;
    acc.seq = seq_;
    acc.did = dids_[account];
    acc.time = change_time(time_us);
    // 65% of account events are active. Only an inactive one gets a status, chosen uniformly from
    // four.
    acc.active = rng_.chance(65);
    if (!acc.active) acc.status = std::string(pick(rng_, inactive_statuses));
    core::Event ev;
    ev.did = dids_[account];
    ev.time_us = time_us;
    ev.kind = core::EventKind::account;
    ev.account = std::move(acc);
    return ev;
}

// Chooses a collection by collection_weights, then an operation from that collection's row of
// operation_weights. The column index is cast straight to core::CommitOperation, so the columns
// run create, update, delete. rev is a TID at the event time with a random clock id.
core::Event SyntheticGenerator::make_commit(std::int64_t time_us, std::size_t account) {
    const auto& names = collection_names();
    const std::size_t c = weighted(rng_, collection_weights);
    const std::string& collection = names[c];
    const auto op = static_cast<core::CommitOperation>(weighted(rng_, operation_weights[c]));

    core::Commit commit;
    commit.rev = make_tid(time_us, static_cast<unsigned>(rng_.below(1024)));
    commit.operation = op;
    commit.collection = collection;
    // Profiles always use the fixed key "self", whatever the operation.
    if (collection == coll_profile) {
        commit.rkey = "self";
    } else if (op == core::CommitOperation::create) {
        // A new record's key is the client's clock, a little behind the relay's.
        commit.rkey = make_tid(time_us - static_cast<std::int64_t>(rng_.below(3'000'000)),
                               static_cast<unsigned>(rng_.below(1024)));
    } else {
        // Updates and deletes touch records made up to a month earlier.
        commit.rkey = make_tid(time_us - static_cast<std::int64_t>(rng_.below(2'592'000'000'000)),
                               static_cast<unsigned>(rng_.below(1024)));
    }

    // Deletes carry neither a cid nor a record. Every other operation gets a fresh random CID and
    // a record body.
    if (op != core::CommitOperation::delete_) {
        commit.cid = make_cid(rng_);
        const std::string created = iso_time(time_us - static_cast<std::int64_t>(rng_.below(3'000'000)));
        const JsonValue type = str(collection);
        // Posts and profiles build their own bodies, including their own createdAt. Likes,
        // reposts, follows and blocks use created and type directly.
        if (collection == coll_post) {
            commit.record = post_record(time_us);
        } else if (collection == coll_profile) {
            commit.record = profile_record(time_us, account);
        } else if (collection == coll_like || collection == coll_repost) {
            // The subject is a strong reference to a random pool author's post from up to a week
            // before.
            commit.record = obj({{"$type", type},
                                 {"createdAt", str(created)},
                                 {"subject", strong_ref(coll_post, time_us)}});
        } else {
            // follow, block: the subject is another account of the pool.
            commit.record = obj({{"$type", type},
                                 {"createdAt", str(created)},
                                 {"subject", str(dids_[rng_.below(dids_.size())])}});
        }
    }

    core::Event ev;
    ev.did = dids_[account];
    ev.time_us = time_us;
    ev.kind = core::EventKind::commit;
    ev.commit = std::move(commit);
    return ev;
}

std::string SyntheticGenerator::record_uri(std::string_view collection, std::int64_t before_us) {
    const auto age = static_cast<std::int64_t>(rng_.below(604'800'000'000));  // up to a week
    return "vantrel://" + dids_[rng_.below(dids_.size())] + "/" + std::string(collection) + "/" +
           make_tid(before_us - age, static_cast<unsigned>(rng_.below(1024)));
}

// Returns a {cid, uri} pair whose cid is drawn independently of the uri.
JsonValue SyntheticGenerator::strong_ref(std::string_view collection, std::int64_t before_us) {
    return obj({{"cid", str(make_cid(rng_))}, {"uri", str(record_uri(collection, before_us))}});
}

// Builds the post text in the given language and appends one facet per mention, link or tag to
// facets, in text order.
std::string SyntheticGenerator::post_text(std::size_t language, std::vector<JsonValue>& facets) {
    const Language& lang = languages[language];
    std::string text;

    // Appends `s` and, with `feature`, records a facet over exactly its bytes.
    auto add = [&](const std::string& s, std::optional<JsonValue> feature = std::nullopt) {
        // Offsets are byte positions in the UTF-8 text, so an emoji or an accented word before a
        // facet shifts it by its byte length. A leading mention "@ka3.example.com" gets byteStart
        // 0 and byteEnd 16.
        const auto start = text.size();
        text += s;
        if (feature) {
            facets.push_back(obj({{"$type", str("app.vantrel.richtext.facet")},
                                  {"features", arr({std::move(*feature)})},
                                  {"index", obj({{"byteEnd", num(text.size())},
                                                 {"byteStart", num(start)}})}}));
        }
    };

    // 10% of posts open with a mention of a random pool account, followed by a space.
    if (rng_.chance(10)) {
        const auto who = rng_.below(dids_.size());
        add("@" + handles_[who],
            obj({{"$type", str("app.vantrel.richtext.facet#mention")}, {"did", str(dids_[who])}}));
        add(" ");
    }

    // Length classes: a quick line, a few sentences, or a post near the length limit.
    const auto cls = rng_.below(100);
    // cls 0–49 gives 1 sentence (50%), 50–84 gives 2–4 (35%), and 85–99 gives 5–8 (15%).
    const std::uint64_t sentences = cls < 50 ? 1 : cls < 85 ? 2 + rng_.below(3) : 5 + rng_.below(4);
    for (std::uint64_t s = 0; s < sentences; ++s) {
        if (s > 0) add(rng_.chance(20) ? "\n\n" : lang.separator.empty() ? "" : " ");
        // Each sentence has 3–11 words.
        std::string sentence = words(rng_, lang, 3 + rng_.below(9));
        if (rng_.chance(8)) sentence = "\"" + sentence + "\"";
        // Applied after the double quotes, so both can nest as «"…"».
        if (rng_.chance(3)) sentence = "«" + sentence + "»";
        // Non-Japanese sentences end with "." 80% of the time, "!" 10% and "?" 10% (half of the
        // remaining 20% each). Japanese sentences rely on their own punctuation words.
        if (lang.code != "ja") sentence += rng_.chance(80) ? "." : rng_.chance(50) ? "!" : "?";
        add(sentence);
        // 15% of sentences are followed by a space and one emoji, and 30% of those get a second
        // emoji with no space.
        if (rng_.chance(15)) {
            add(" ");
            add(std::string(pick(rng_, emoji)));
            if (rng_.chance(30)) add(std::string(pick(rng_, emoji)));
        }
    }
    // The link path is 1–3 English words with spaces turned into hyphens. Its facet spans only the
    // URL, not the space before it.
    if (rng_.chance(8)) {
        std::string url = "https://" + std::string(pick(rng_, link_hosts)) + "/" +
                          words(rng_, languages[0], 1 + rng_.below(3));
        std::replace(url.begin(), url.end(), ' ', '-');
        add(" ");
        add(url, obj({{"$type", str("app.vantrel.richtext.facet#link")}, {"uri", str(url)}}));
    }
    // The tag facet covers the "#" as well as the tag, while the feature stores the tag without
    // it.
    if (rng_.chance(8)) {
        const std::string tag(pick(rng_, tags));
        add(" ");
        add("#" + tag, obj({{"$type", str("app.vantrel.richtext.facet#tag")}, {"tag", str(tag)}}));
    }
    return text;
}

// Builds a post from a weighted language, its text and facets, and a createdAt up to 3 s before
// time_us, plus optional langs, reply and embed. Members are appended unsorted, and the final obj
// call sorts them.
JsonValue SyntheticGenerator::post_record(std::int64_t time_us) {
    const std::size_t language = weighted(rng_, language_weights);
    std::vector<JsonValue> facets;
    JsonValue::Object post;
    post.emplace_back("$type", str(std::string(coll_post)));
    post.emplace_back("text", str(post_text(language, facets)));
    post.emplace_back("createdAt",
                      str(iso_time(time_us - static_cast<std::int64_t>(rng_.below(3'000'000)))));
    // facets is left out entirely when the text has none.
    if (!facets.empty()) post.emplace_back("facets", arr(std::move(facets)));

    // 97% of posts carry langs.
    if (!rng_.chance(3)) {
        JsonValue::Array langs{str(std::string(languages[language].code))};
        // Some writers tag a second language, most often English.
        if (rng_.chance(10)) {
            // 60% of the time English is picked, otherwise any language uniformly. A draw equal to
            // the post's own language adds nothing, so the array never repeats a code.
            const std::size_t other = rng_.chance(60) ? 0 : rng_.below(languages.size());
            if (other != language) langs.push_back(str(std::string(languages[other].code)));
        }
        post.emplace_back("langs", arr(std::move(langs)));
    }
    // 20% of posts are replies. parent and root are drawn independently, so they usually differ.
    if (rng_.chance(20)) {
        post.emplace_back("reply", obj({{"parent", strong_ref(coll_post, time_us)},
                                        {"root", strong_ref(coll_post, time_us)}}));
    }

    // embed 0–14 gives images (15%), 15–21 an external link card (7%), 22–26 a quoted record (5%),
    // and 27–99 no embed (73%).
    const auto embed = rng_.below(100);
    if (embed < 15) {
        JsonValue::Array images;
        const auto n = 1 + rng_.below(4);
        for (std::uint64_t i = 0; i < n; ++i) {
            // 1–4 images, each 600–1999 wide, 400–1999 high and 20,000–969,999 bytes.
            const auto width = 600 + rng_.below(1400);
            const auto height = 400 + rng_.below(1600);
            // Alt text ranges from nothing to a long description.
            const auto alt_words = rng_.chance(40) ? 0 : 4 + rng_.below(rng_.chance(25) ? 120 : 20);
            images.push_back(obj({
                {"alt", str(words(rng_, languages[0], alt_words))},
                {"aspectRatio", obj({{"height", num(height)}, {"width", num(width)}})},
                {"image", obj({{"$type", str("blob")},
                               {"mimeType", str(std::string(pick(rng_, image_types)))},
                               {"ref", obj({{"cid", str(make_cid(rng_))}})},
                               {"size", num(20'000 + rng_.below(950'000))}})},
            }));
        }
        post.emplace_back("embed", obj({{"$type", str("app.vantrel.embed.images")},
                                        {"images", arr(std::move(images))}}));
    } else if (embed < 22) {
        // Link card: a uri from 2–5 English words, a description of 8–37 words, a title of 3–10
        // words, and a thumbnail blob 60% of the time.
        std::string uri = "https://" + std::string(pick(rng_, link_hosts)) + "/" +
                          words(rng_, languages[0], 2 + rng_.below(4));
        std::replace(uri.begin(), uri.end(), ' ', '-');
        JsonValue::Object external{
            {"description", str(words(rng_, languages[0], 8 + rng_.below(30)))},
            {"title", str(words(rng_, languages[0], 3 + rng_.below(8)))},
            {"uri", str(std::move(uri))}};
        if (rng_.chance(60)) {
            external.emplace_back("thumb", obj({{"$type", str("blob")},
                                                {"mimeType", str("image/jpeg")},
                                                {"ref", obj({{"cid", str(make_cid(rng_))}})},
                                                {"size", num(5'000 + rng_.below(200'000))}}));
        }
        post.emplace_back("embed", obj({{"$type", str("app.vantrel.embed.external")},
                                        {"external", obj(std::move(external))}}));
    } else if (embed < 27) {
        post.emplace_back("embed", obj({{"$type", str("app.vantrel.embed.record")},
                                        {"record", strong_ref(coll_post, time_us)}}));
    }
    return obj(std::move(post));
}

// Draws its language independently of any post. displayName derives from the account's handle, so
// it stays the same across one account's updates, while the description, images and createdAt are
// redrawn each time.
JsonValue SyntheticGenerator::profile_record(std::int64_t time_us, std::size_t account) {
    const Language& lang = languages[weighted(rng_, language_weights)];
    JsonValue::Object profile;
    profile.emplace_back("$type", str(std::string(coll_profile)));
    // Takes the text before the first dot, e.g. "karimo17" from "karimo17.example.com", and
    // uppercases its first letter by ASCII arithmetic. Handles start with a lowercase syllable
    // letter, so this gives "Karimo17".
    std::string name = handles_[account].substr(0, handles_[account].find('.'));
    if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    if (rng_.chance(20)) name += " " + std::string(pick(rng_, emoji));
    profile.emplace_back("displayName", str(std::move(name)));
    // 85% of profiles have a description of 4–23 words, sometimes followed by a second line and a
    // bare host line.
    if (!rng_.chance(15)) {
        std::string description = words(rng_, lang, 4 + rng_.below(20));
        if (rng_.chance(40)) description += "\n" + words(rng_, lang, 2 + rng_.below(10));
        if (rng_.chance(30)) description += "\n" + std::string(pick(rng_, link_hosts));
        profile.emplace_back("description", str(std::move(description)));
    }
    // Avatar and banner are each present 70% of the time, independently of each other.
    for (const char* key : {"avatar", "banner"}) {
        if (rng_.chance(70)) {
            profile.emplace_back(key, obj({{"$type", str("blob")},
                                           {"mimeType", str("image/jpeg")},
                                           {"ref", obj({{"cid", str(make_cid(rng_))}})},
                                           {"size", num(10'000 + rng_.below(500'000))}}));
        }
    }
    // createdAt is up to 31,536,000,000,000 µs (365 days) before the event.
    profile.emplace_back("createdAt", str(iso_time(time_us - static_cast<std::int64_t>(
                                                                 rng_.below(31'536'000'000'000)))));
    return obj(std::move(profile));
}

}  // namespace vantrel::tools
