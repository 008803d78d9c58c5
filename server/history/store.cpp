#include "server/history/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/os_error.hpp"
#include "server/history/lmdb.hpp"

namespace vantrel::history {

namespace {

// The layout of this store's records, blocks and holes; kept in the meta database.
constexpr std::string_view kFormat = "vantrel-history 1";

// Record value: arrival_us, time_us (8 bytes each), the did's length and the filter
// collection's length (4 bytes each; kNoCollection for none), then the did, the collection
// and the JSON text. Integers little-endian.
constexpr std::size_t kRecordHeader = 24;
constexpr std::uint32_t kNoCollection = 0xFFFFFFFFu;
// Block value: count, bytes, max_time_us.
constexpr std::size_t kBlockValue = 24;

// Meta keys. next_seq: big-endian, where the stream goes on. lost_max_time_us: the loss mark,
// little-endian. lost_unknown: present while a hole of unknown times awaits the next event.
// running: present while a process holds the store (left behind by a crash).
constexpr std::string_view kNextSeqKey = "next_seq";
constexpr std::string_view kLostMaxKey = "lost_max_time_us";
constexpr std::string_view kLostUnknownKey = "lost_unknown";
constexpr std::string_view kRunningKey = "running";

std::int64_t one_below(std::int64_t t) { return t == std::numeric_limits<std::int64_t>::min() ? t : t - 1; }

// A record's fields, viewing the stored bytes.
struct RecordView {
    std::int64_t arrival_us;
    std::int64_t time_us;
    std::string_view did;
    std::optional<std::string_view> collection;
    std::string_view json;
};

std::size_t record_size(const PublishedEvent& ev) {
    const std::string* c = ev.filter_collection();
    return kRecordHeader + ev.did().size() + (c ? c->size() : 0) + ev.json().size();
}

void write_record(unsigned char* out, std::int64_t arrival_us, const PublishedEvent& ev) {
    const std::string* c = ev.filter_collection();
    put_le<std::int64_t>(out, arrival_us);
    put_le<std::int64_t>(out + 8, ev.time_us());
    put_le<std::uint32_t>(out + 16, static_cast<std::uint32_t>(ev.did().size()));
    put_le<std::uint32_t>(out + 20, c ? static_cast<std::uint32_t>(c->size()) : kNoCollection);
    unsigned char* p = out + kRecordHeader;
    p = std::copy(ev.did().begin(), ev.did().end(), p);
    if (c) p = std::copy(c->begin(), c->end(), p);
    std::copy(ev.json().begin(), ev.json().end(), p);
}

std::optional<RecordView> read_record(const MDB_val& v) {
    if (v.mv_size < kRecordHeader) return std::nullopt;
    const auto* b = static_cast<const unsigned char*>(v.mv_data);
    RecordView r;
    r.arrival_us = get_le<std::int64_t>(b);
    r.time_us = get_le<std::int64_t>(b + 8);
    const std::uint64_t did_len = get_le<std::uint32_t>(b + 16);
    const std::uint32_t coll_len = get_le<std::uint32_t>(b + 20);
    const std::uint64_t coll_bytes = coll_len == kNoCollection ? 0 : coll_len;
    if (kRecordHeader + did_len + coll_bytes > v.mv_size) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(b) + kRecordHeader;
    r.did = std::string_view(p, did_len);
    p += did_len;
    if (coll_len != kNoCollection) r.collection = std::string_view(p, coll_bytes);
    p += coll_bytes;
    r.json = std::string_view(p, v.mv_size - kRecordHeader - did_len - coll_bytes);
    return r;
}

// The file stays within about max_bytes (retention counts pages); the map leaves twice that
// and a margin, so that a burst's commits never find it full. Address space only: the file
// grows with the data.
std::size_t map_size(std::uint64_t max_bytes) {
    constexpr std::uint64_t kMargin = 256ull << 20;
    constexpr std::uint64_t kCeiling = 1ull << 44;
    const std::uint64_t want = max_bytes > (kCeiling - kMargin) / 2 ? kCeiling : max_bytes * 2 + kMargin;
    return static_cast<std::size_t>(want);
}

}  // namespace

struct Store::Dbs {
    MDB_dbi events = 0;
    MDB_dbi blocks = 0;
    MDB_dbi holes = 0;
    MDB_dbi meta = 0;
};

Store::Store(int lock_fd, MDB_env* env, std::unique_ptr<Dbs> dbs, Limits limits)
    : lock_fd_(lock_fd), env_(env), dbs_(std::move(dbs)), limits_(limits) {}

Store::~Store() {
    mdb_env_close(env_);
    ::close(lock_fd_);
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& dir, Limits limits) {
    std::error_code fec;
    if (std::filesystem::exists(dir, fec) && !std::filesystem::is_directory(dir, fec))
        return Error(core::os_error_text(ENOTDIR));
    std::filesystem::create_directories(dir, fec);
    if (fec) return Error(core::os_error_text(fec.value()));

    const int lock_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock_fd < 0) return Error(core::os_error_text(errno));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lock_fd);
        if (err == EWOULDBLOCK) return Error("the store is in use by another process");
        return Error(core::os_error_text(err));
    }

    MDB_env* env = nullptr;
    auto fail = [&](Error e) -> Result<std::unique_ptr<Store>> {
        if (env) mdb_env_close(env);
        ::close(lock_fd);
        return e;
    };
    if (int rc = mdb_env_create(&env)) return fail(Error(lmdb_error(rc)));
    mdb_env_set_maxdbs(env, 4);
    if (int rc = mdb_env_set_mapsize(env, map_size(limits.max_bytes))) return fail(Error(lmdb_error(rc)));
    // Read transactions are not tied to threads: a loop thread may read while another writes.
    // Each commit syncs its data; the meta page of a commit is synced with the next one
    // (MDB_NOMETASYNC): half the syncs, and a crash of the machine may undo the last commit
    // but never leaves the store inconsistent.
    if (int rc = mdb_env_open(env, dir.c_str(), MDB_NOTLS | MDB_NOMETASYNC, 0640))
        return fail(Error(lmdb_error(rc)));
    if (auto length = check_file_length(env); !length) return fail(std::move(length).error());
    // Reader slots left by a process that died with a transaction open.
    int stale = 0;
    mdb_reader_check(env, &stale);

    auto dbs = std::make_unique<Dbs>();
    {
        Txn txn;
        if (int rc = txn.begin(env, 0)) return fail(Error(lmdb_error(rc)));
        const std::pair<const char*, MDB_dbi*> names[] = {
            {"events", &dbs->events}, {"blocks", &dbs->blocks}, {"holes", &dbs->holes}, {"meta", &dbs->meta}};
        for (auto [name, dbi] : names)
            if (int rc = mdb_dbi_open(txn.get(), name, MDB_CREATE, dbi)) return fail(Error(lmdb_error(rc)));
        MDB_val k{6, const_cast<char*>("format")};
        MDB_val v;
        int rc = mdb_get(txn.get(), dbs->meta, &k, &v);
        if (rc == MDB_NOTFOUND) {
            MDB_val nv{kFormat.size(), const_cast<char*>(kFormat.data())};
            rc = mdb_put(txn.get(), dbs->meta, &k, &nv, 0);
        } else if (rc == 0 && std::string_view(static_cast<const char*>(v.mv_data), v.mv_size) != kFormat) {
            return fail(Error("unsupported store format \"" +
                              std::string(static_cast<const char*>(v.mv_data), std::min<std::size_t>(v.mv_size, 64)) +
                              "\""));
        }
        if (rc) return fail(Error(lmdb_error(rc)));
        if ((rc = txn.commit())) return fail(Error(lmdb_error(rc)));
    }

    std::unique_ptr<Store> store(new Store(lock_fd, env, std::move(dbs), limits));
    if (auto loaded = store->load_index(); !loaded) return std::move(loaded).error();
    store->begin_session();
    return store;
}

namespace {

void raise_mark(std::optional<std::int64_t>& mark, std::int64_t t) { mark = mark ? std::max(*mark, t) : t; }

}  // namespace

Result<Store::Marks> Store::read_marks(MDB_txn* txn, unsigned dbi) {
    Marks m;
    MDB_val k = text_val(kLostMaxKey);
    MDB_val v;
    int rc = mdb_get(txn, dbi, &k, &v);
    if (rc == 0 && v.mv_size == 8) m.lost_max_us = get_le<std::int64_t>(static_cast<const unsigned char*>(v.mv_data));
    else if (rc == 0) return Error("corrupt loss mark");
    else if (rc != MDB_NOTFOUND) return store_error("read meta", rc);
    for (auto [key, flag] : {std::pair{kLostUnknownKey, &m.lost_unknown}, std::pair{kRunningKey, &m.running}}) {
        k = text_val(key);
        rc = mdb_get(txn, dbi, &k, &v);
        if (rc && rc != MDB_NOTFOUND) return store_error("read meta", rc);
        *flag = rc == 0;
    }
    return m;
}

Result<Ok> Store::load_index() {
    Txn txn;
    if (int rc = txn.begin(env_, MDB_RDONLY)) return Error(lmdb_error(rc));
    MDB_val k, v;
    {
        Cursor c;
        if (int rc = c.open(txn.get(), dbs_->blocks)) return Error(lmdb_error(rc));
        for (int rc = c.get(k, v, MDB_FIRST); rc == 0; rc = c.get(k, v, MDB_NEXT)) {
            if (k.mv_size != kKeySize || v.mv_size != kBlockValue) return Error("corrupt block index entry");
            const auto* b = static_cast<const unsigned char*>(v.mv_data);
            Block blk{get_be64(k.mv_data), get_le<std::uint64_t>(b), get_le<std::uint64_t>(b + 8),
                      get_le<std::int64_t>(b + 16)};
            events_ += blk.count;
            bytes_ += blk.bytes;
            blocks_.push_back(blk);
        }
    }
    {
        Cursor c;
        if (int rc = c.open(txn.get(), dbs_->holes)) return Error(lmdb_error(rc));
        for (int rc = c.get(k, v, MDB_FIRST); rc == 0; rc = c.get(k, v, MDB_NEXT)) {
            if (k.mv_size != kKeySize || v.mv_size != kKeySize) return Error("corrupt hole entry");
            holes_.emplace_back(get_be64(k.mv_data), get_be64(v.mv_data));
        }
    }
    auto marks = read_marks(txn.get(), dbs_->meta);
    if (!marks) return std::move(marks).error();
    marks_ = *marks;
    MDB_stat st;
    if (int rc = mdb_env_stat(env_, &st)) return Error(lmdb_error(rc));
    page_size_ = st.ms_psize;
    if (int rc = tree_pages(txn.get(), dbs_->events, pages_)) return Error(lmdb_error(rc));
    std::uint64_t next = 0;
    MDB_val nk = text_val(kNextSeqKey);
    if (mdb_get(txn.get(), dbs_->meta, &nk, &v) == 0 && v.mv_size == kKeySize) next = get_be64(v.mv_data);
    Cursor c;
    if (int rc = c.open(txn.get(), dbs_->events)) return Error(lmdb_error(rc));
    std::uint64_t oldest = next;
    if (c.get(k, v, MDB_LAST) == 0) {
        next = std::max(next, get_be64(k.mv_data) + 1);
        if (int rc = c.get(k, v, MDB_FIRST)) return Error(lmdb_error(rc));
        auto rec = read_record(v);
        if (!rec) return Error("corrupt event record");
        oldest = get_be64(k.mv_data);
        oldest_time_us_ = rec->time_us;
        oldest_arrival_us_ = rec->arrival_us;
    }
    next_seq_.store(next, std::memory_order_release);
    oldest_seq_.store(std::min(oldest, next), std::memory_order_release);
    return Ok{};
}

// What this open finds: a crash of the previous process (its hole), or a store written before
// the loss mark was kept (its mark, as well as it can be known); then the store is marked as
// held. When that transaction fails (a full disk), the findings hold in memory and the next
// append writes them.
void Store::begin_session() {
    const std::uint64_t next = next_seq();
    Txn txn;
    const int begun = txn.begin(env_, 0);
    if (!marks_.lost_max_us && !marks_.lost_unknown && !marks_.running && (next > 0 || !holes_.empty())) {
        // Times are taken not to decrease, as across a crash: what retention dropped was no
        // later than the oldest event kept, and a hole's events no later than the event
        // stored after it.
        if (events_ > 0) marks_.lost_max_us = oldest_seq() > 0 ? oldest_time_us_ : one_below(oldest_time_us_);
        else marks_.lost_unknown = true;
        Cursor cur;
        if (begun != 0 || cur.open(txn.get(), dbs_->events) != 0) {
            marks_.lost_unknown = true;
        } else {
            for (const auto& [first, end] : holes_) {
                Key key(end);
                MDB_val k = key.val();
                MDB_val v;
                std::optional<RecordView> after;
                if (cur.get(k, v, MDB_SET_RANGE) == 0) after = read_record(v);
                if (after) raise_mark(marks_.lost_max_us, after->time_us);
                else marks_.lost_unknown = true;
            }
        }
    }
    if (marks_.running) {
        opened_after_crash_ = true;
        crash_hole_ = next;
        marks_.lost_unknown = true;
        holes_.emplace_back(next, next);
    }
    marks_.running = true;
    session_unsaved_ = true;
    if (begun == 0 && put_session(txn.get(), marks_) == 0 && txn.commit() == 0) {
        session_unsaved_ = false;
        crash_hole_.reset();
    }
}

int Store::put_marks(MDB_txn* txn, const Marks& m) {
    if (m.lost_max_us) {
        unsigned char buf[8];
        put_le<std::int64_t>(buf, *m.lost_max_us);
        MDB_val k = text_val(kLostMaxKey);
        MDB_val v{sizeof buf, buf};
        if (int rc = mdb_put(txn, dbs_->meta, &k, &v, 0)) return rc;
    }
    MDB_val k = text_val(kLostUnknownKey);
    if (m.lost_unknown) {
        MDB_val v{1, const_cast<char*>("1")};
        return mdb_put(txn, dbs_->meta, &k, &v, 0);
    }
    const int rc = mdb_del(txn, dbs_->meta, &k, nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// The marks, the running mark and the crash's hole, as the open found them.
int Store::put_session(MDB_txn* txn, const Marks& m) {
    if (int rc = put_marks(txn, m)) return rc;
    MDB_val k = text_val(kRunningKey);
    MDB_val v{1, const_cast<char*>("1")};
    if (int rc = mdb_put(txn, dbs_->meta, &k, &v, 0)) return rc;
    if (crash_hole_) {
        Key key(*crash_hole_);
        MDB_val hk = key.val();
        MDB_val hv = key.val();
        if (int rc = mdb_put(txn, dbs_->holes, &hk, &hv, 0)) return rc;
    }
    return 0;
}

// The marks when they changed, with the session's when the open could not write them.
int Store::put_changed_marks(MDB_txn* txn, const Marks& m) {
    if (session_unsaved_) return put_session(txn, m);
    if (m.lost_max_us == marks_.lost_max_us && m.lost_unknown == marks_.lost_unknown) return 0;
    return put_marks(txn, m);
}

int Store::put_block(MDB_txn* txn, unsigned dbi, const Block& b) {
    Key key(b.index);
    MDB_val k = key.val();
    unsigned char buf[kBlockValue];
    put_le<std::uint64_t>(buf, b.count);
    put_le<std::uint64_t>(buf + 8, b.bytes);
    put_le<std::int64_t>(buf + 16, b.max_time_us);
    MDB_val v{kBlockValue, buf};
    return mdb_put(txn, dbi, &k, &v, 0);
}

Store::Block* Store::block_for_append(std::vector<Block>& touched, std::uint64_t index) {
    if (!touched.empty() && touched.back().index == index) return &touched.back();
    if (touched.empty() && !blocks_.empty() && blocks_.back().index == index) touched.push_back(blocks_.back());
    else touched.push_back(Block{index, 0, 0, std::numeric_limits<std::int64_t>::min()});
    return &touched.back();
}

Result<Ok> Store::append(std::span<const Entry> entries) {
    int rc = 0;
    auto r = append_once(entries, rc);
    if (r || rc != MDB_MAP_FULL) return r;
    if (auto shed_result = shed(); !shed_result) return std::move(shed_result).error();
    return append_once(entries, rc);
}

Result<Ok> Store::append_once(std::span<const Entry> entries, int& rc_out) {
    if (entries.empty()) return Ok{};
    auto store_error = [&rc_out](std::string_view what, int rc) {
        rc_out = rc;
        return Error(std::string(what) + ": " + lmdb_error(rc));
    };
    Txn txn;
    if (int rc = txn.begin(env_, 0)) return store_error("begin", rc);
    Cursor cur;
    if (int rc = cur.open(txn.get(), dbs_->events)) return store_error("cursor", rc);

    // The loss mark: the store's beginning, the hole of unknown times the first entry
    // bounds, the events marked lost, a gap no one marked (bounded by the entry after it).
    Marks m = marks_;
    const std::int64_t first_time = entries.front().event->time_us();
    if (!m.lost_max_us) m.lost_max_us = one_below(first_time);
    if (m.lost_unknown) raise_mark(m.lost_max_us, first_time);
    m.lost_unknown = false;
    if (lost_from_) raise_mark(m.lost_max_us, lost_max_us_);

    std::vector<Block> touched;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> new_holes;
    std::uint64_t expect = next_seq();
    std::uint64_t added_bytes = 0;
    for (const Entry& e : entries) {
        if (e.seq < expect) return Error("history sequence numbers went backwards");
        if (e.seq > expect) {
            new_holes.emplace_back(expect, e.seq);
            if (!lost_from_) raise_mark(m.lost_max_us, e.event->time_us());
        }
        const std::size_t size = record_size(*e.event);
        Key key(e.seq);
        MDB_val k = key.val();
        MDB_val v{size, nullptr};
        if (int rc = mdb_cursor_put(cur.get(), &k, &v, MDB_APPEND | MDB_RESERVE)) return store_error("put", rc);
        write_record(static_cast<unsigned char*>(v.mv_data), e.arrival_us, *e.event);
        Block* b = block_for_append(touched, e.seq >> kBlockShift);
        b->count += 1;
        b->bytes += kKeySize + size;
        b->max_time_us = std::max(b->max_time_us, e.event->time_us());
        added_bytes += kKeySize + size;
        expect = e.seq + 1;
    }
    for (const Block& b : touched) {
        if (int rc = put_block(txn.get(), dbs_->blocks, b)) return store_error("put block", rc);
    }
    for (const auto& [first, end] : new_holes) {
        Key key(first);
        Key value(end);
        MDB_val k = key.val();
        MDB_val v = value.val();
        if (int rc = mdb_put(txn.get(), dbs_->holes, &k, &v, 0)) return store_error("put hole", rc);
    }
    std::uint64_t pages = 0;
    if (int rc = tree_pages(txn.get(), dbs_->events, pages)) return store_error("stat", rc);
    cur.close();
    Key next_key(expect);
    MDB_val nk = text_val(kNextSeqKey);
    MDB_val nv = next_key.val();
    if (int rc = mdb_put(txn.get(), dbs_->meta, &nk, &nv, 0)) return store_error("put meta", rc);
    if (int rc = put_changed_marks(txn.get(), m)) return store_error("put meta", rc);
    if (int rc = txn.commit()) return store_error("commit", rc);

    std::lock_guard lock(mu_);
    for (const Block& b : touched) {
        if (!blocks_.empty() && blocks_.back().index == b.index) blocks_.back() = b;
        else blocks_.push_back(b);
    }
    holes_.insert(holes_.end(), new_holes.begin(), new_holes.end());
    if (events_ == 0) {
        oldest_time_us_ = entries.front().event->time_us();
        oldest_arrival_us_ = entries.front().arrival_us;
        oldest_seq_.store(entries.front().seq, std::memory_order_release);
    }
    events_ += entries.size();
    bytes_ += added_bytes;
    last_added_pages_ = pages > pages_ ? pages - pages_ : 0;
    pages_ = pages;
    marks_ = m;
    session_unsaved_ = false;
    crash_hole_.reset();
    lost_from_.reset();
    next_seq_.store(expect, std::memory_order_release);
    return Ok{};
}

Result<Ok> Store::skip_to(std::uint64_t end) {
    const std::uint64_t first = next_seq();
    if (end <= first) return Ok{};
    // The lost events count at their greatest time; numbers skipped with no such mark hold
    // events of unknown times, bounded by the next event stored.
    Marks m = marks_;
    if (lost_from_) raise_mark(m.lost_max_us, lost_max_us_);
    else m.lost_unknown = true;
    Txn txn;
    if (int rc = txn.begin(env_, 0)) return store_error("begin", rc);
    Key key(first);
    Key value(end);
    MDB_val k = key.val();
    MDB_val v = value.val();
    if (int rc = mdb_put(txn.get(), dbs_->holes, &k, &v, 0)) return store_error("put hole", rc);
    MDB_val nk = text_val(kNextSeqKey);
    if (int rc = mdb_put(txn.get(), dbs_->meta, &nk, &v, 0)) return store_error("put meta", rc);
    if (int rc = put_changed_marks(txn.get(), m)) return store_error("put meta", rc);
    if (int rc = txn.commit()) return store_error("commit", rc);
    std::lock_guard lock(mu_);
    holes_.emplace_back(first, end);
    marks_ = m;
    session_unsaved_ = false;
    crash_hole_.reset();
    lost_from_.reset();
    next_seq_.store(end, std::memory_order_release);
    if (events_ == 0) oldest_seq_.store(end, std::memory_order_release);
    return Ok{};
}

void Store::mark_lost(std::uint64_t seq, std::int64_t max_time_us) {
    std::lock_guard lock(mu_);
    if (!lost_from_) {
        lost_from_ = seq;
        lost_max_us_ = max_time_us;
    } else {
        lost_max_us_ = std::max(lost_max_us_, max_time_us);
    }
}

Result<Ok> Store::mark_stopped() {
    if (lost_from_) return Error("events were lost and are not recorded as a hole");
    Txn txn;
    if (int rc = txn.begin(env_, 0)) return store_error("begin", rc);
    // What the open found and could not write yet: the next open would not find it again.
    if (session_unsaved_) {
        if (int rc = put_session(txn.get(), marks_)) return store_error("put meta", rc);
    }
    MDB_val k = text_val(kRunningKey);
    if (int rc = mdb_del(txn.get(), dbs_->meta, &k, nullptr); rc && rc != MDB_NOTFOUND)
        return store_error("delete meta", rc);
    if (int rc = txn.commit()) return store_error("commit", rc);
    std::lock_guard lock(mu_);
    marks_.running = false;
    session_unsaved_ = false;
    crash_hole_.reset();
    return Ok{};
}

// The pages a commit frees are reused two commits later: the file holds, beside the records,
// the pages of about the last three commits. They are kept within max_bytes as well (never more
// than a quarter of it, so that a burst or a tiny store is not emptied for them).
std::uint64_t Store::max_pages() const {
    const std::uint64_t pages = limits_.max_bytes / page_size_;
    return pages - std::min(3 * last_added_pages_, pages / 4);
}

Result<std::uint64_t> Store::trim(std::int64_t now_us, std::uint64_t budget) {
    const auto max_age_us = limits_.max_age_secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000
                                ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(limits_.max_age_secs * 1000000);
    const std::int64_t cutoff =
        now_us > std::numeric_limits<std::int64_t>::min() + max_age_us ? now_us - max_age_us
                                                                        : std::numeric_limits<std::int64_t>::min();
    if (events_ == 0 || (oldest_arrival_us_ >= cutoff && bytes_ <= limits_.max_bytes && pages_ <= max_pages()))
        return std::uint64_t{0};
    return drop_oldest(cutoff, limits_.max_bytes, max_pages(), budget, 0);
}

Result<std::uint64_t> Store::shed() {
    const std::uint64_t n = events_ / 8 + 1;
    constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
    return drop_oldest(std::numeric_limits<std::int64_t>::min(), kNoLimit, kNoLimit, n, n);
}

Result<std::uint64_t> Store::drop_oldest(std::int64_t cutoff_us, std::uint64_t max_bytes, std::uint64_t max_pages,
                                         std::uint64_t budget, std::uint64_t at_least) {
    Txn txn;
    if (int rc = txn.begin(env_, 0)) return store_error("begin", rc);
    Cursor cur;
    if (int rc = cur.open(txn.get(), dbs_->events)) return store_error("cursor", rc);

    std::vector<Block> changed;  // copies of the front blocks, in order
    std::size_t front = 0;       // blocks_[front] is the next one to copy
    std::uint64_t bytes_now = bytes_;
    std::uint64_t pages_now = 0;
    if (int rc = tree_pages(txn.get(), dbs_->events, pages_now)) return store_error("stat", rc);
    std::uint64_t dropped = 0;
    Marks m = marks_;
    MDB_val k, v;
    int rc = 0;
    while (dropped < budget) {
        rc = cur.get(k, v, MDB_FIRST);
        if (rc == MDB_NOTFOUND) break;
        if (rc) return store_error("read", rc);
        auto rec = read_record(v);
        if (!rec) return Error("corrupt event record");
        const bool drop =
            dropped < at_least || rec->arrival_us < cutoff_us || bytes_now > max_bytes || pages_now > max_pages;
        if (!drop) break;
        const std::uint64_t seq = get_be64(k.mv_data);
        const std::uint64_t size = kKeySize + v.mv_size;
        raise_mark(m.lost_max_us, rec->time_us);
        if ((rc = mdb_cursor_del(cur.get(), 0))) return store_error("delete", rc);
        if ((rc = tree_pages(txn.get(), dbs_->events, pages_now))) return store_error("stat", rc);
        const std::uint64_t index = seq >> kBlockShift;
        while (changed.empty() || changed.back().index != index) {
            if (front >= blocks_.size()) return Error("block index out of step with the records");
            changed.push_back(blocks_[front++]);
        }
        Block& b = changed.back();
        b.count -= std::min<std::uint64_t>(b.count, 1);
        b.bytes -= std::min(b.bytes, size);
        bytes_now -= std::min(bytes_now, size);
        ++dropped;
    }
    if (dropped == 0) return std::uint64_t{0};

    // What is now the oldest record.
    std::uint64_t oldest = next_seq();
    std::int64_t oldest_time = 0;
    std::int64_t oldest_arrival = 0;
    rc = cur.get(k, v, MDB_FIRST);
    if (rc == 0) {
        auto rec = read_record(v);
        if (!rec) return Error("corrupt event record");
        oldest = get_be64(k.mv_data);
        oldest_time = rec->time_us;
        oldest_arrival = rec->arrival_us;
    } else if (rc != MDB_NOTFOUND) {
        return store_error("read", rc);
    }

    cur.close();
    for (const Block& b : changed) {
        Key key(b.index);
        MDB_val bk = key.val();
        if (b.count == 0) {
            rc = mdb_del(txn.get(), dbs_->blocks, &bk, nullptr);
            if (rc && rc != MDB_NOTFOUND) return store_error("delete block", rc);
        } else if ((rc = put_block(txn.get(), dbs_->blocks, b))) {
            return store_error("put block", rc);
        }
    }
    // Holes before the oldest record go: the loss mark keeps what they held.
    std::size_t holes_gone = 0;
    while (holes_gone < holes_.size() && holes_[holes_gone].second <= oldest) {
        Key key(holes_[holes_gone].first);
        MDB_val hk = key.val();
        rc = mdb_del(txn.get(), dbs_->holes, &hk, nullptr);
        if (rc && rc != MDB_NOTFOUND) return store_error("delete hole", rc);
        ++holes_gone;
    }
    if ((rc = put_changed_marks(txn.get(), m))) return store_error("put meta", rc);
    if ((rc = txn.commit())) return store_error("commit", rc);

    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < changed.size(); ++i) blocks_[i] = changed[i];
    while (!blocks_.empty() && blocks_.front().count == 0) blocks_.pop_front();
    holes_.erase(holes_.begin(), holes_.begin() + static_cast<std::ptrdiff_t>(holes_gone));
    events_ -= std::min(events_, dropped);
    bytes_ = bytes_now;
    pages_ = pages_now;
    marks_ = m;
    session_unsaved_ = false;
    crash_hole_.reset();
    oldest_time_us_ = oldest_time;
    oldest_arrival_us_ = oldest_arrival;
    oldest_seq_.store(oldest, std::memory_order_release);
    return dropped;
}

Result<Seek> Store::seek(std::int64_t cursor_us) const {
    // Lost events not recorded yet, and what the open found but could not write, are looked
    // at before the snapshot is taken: a loss recorded since is in the snapshot.
    bool lost = false;
    Marks unsaved;
    std::optional<std::uint64_t> crash_hole;
    {
        std::lock_guard lock(mu_);
        lost = lost_from_.has_value();
        if (session_unsaved_) {
            unsaved = marks_;
            crash_hole = crash_hole_;
        }
    }
    // The blocks are looked at after the snapshot is taken, so that they are never older than
    // what the transaction sees: an event appended in between cannot be passed over (a block
    // newer than the snapshot only makes the scan find nothing there).
    Txn txn;
    if (int rc = txn.begin(env_, MDB_RDONLY)) return store_error("begin", rc);
    std::optional<std::uint64_t> from_block;
    {
        std::lock_guard lock(mu_);
        for (const Block& b : blocks_) {
            if (b.count > 0 && b.max_time_us >= cursor_us) {
                from_block = b.index << kBlockShift;
                break;
            }
        }
    }
    // The marks as of the snapshot: a drop and the mark it raised are committed together.
    auto marks = read_marks(txn.get(), dbs_->meta);
    if (!marks) return std::move(marks).error();
    if (unsaved.lost_max_us) raise_mark(marks->lost_max_us, *unsaved.lost_max_us);
    const bool below_mark = !lost && !marks->lost_unknown && !unsaved.lost_unknown &&
                            (!marks->lost_max_us || cursor_us > *marks->lost_max_us);

    Seek out;
    MDB_val k, v;
    MDB_val nk = text_val(kNextSeqKey);
    if (int rc = mdb_get(txn.get(), dbs_->meta, &nk, &v); rc == 0 && v.mv_size == kKeySize)
        out.start = get_be64(v.mv_data);
    else if (rc && rc != MDB_NOTFOUND)
        return store_error("read meta", rc);
    Cursor cur;
    if (int rc = cur.open(txn.get(), dbs_->events)) return store_error("cursor", rc);
    int rc = cur.get(k, v, MDB_LAST);
    if (rc && rc != MDB_NOTFOUND) return store_error("read", rc);
    // With no stored event at or after the cursor, the replay starts where the stream goes on:
    // every hole lies before it.
    if (rc == 0) out.start = std::max(out.start, get_be64(k.mv_data) + 1);
    if (rc == 0 && from_block) {
        Key key(*from_block);
        MDB_val sk = key.val();
        for (rc = cur.get(sk, v, MDB_SET_RANGE); rc == 0; rc = cur.get(sk, v, MDB_NEXT)) {
            auto rec = read_record(v);
            if (!rec) return Error("corrupt event record");
            if (rec->time_us >= cursor_us) {
                out.start = get_be64(sk.mv_data);
                out.found = true;
                break;
            }
        }
        if (rc && rc != MDB_NOTFOUND) return store_error("read", rc);
    }
    if (!out.found) {
        out.complete = below_mark;
        return out;
    }
    // A hole after the start: its events belong to the replay. (One at the start itself is
    // empty, a crash's, and lies before it: the mark covers it.)
    bool hole_after = crash_hole && *crash_hole > out.start;
    Cursor holes;
    if ((rc = holes.open(txn.get(), dbs_->holes))) return store_error("cursor", rc);
    Key key(out.start);
    MDB_val hk = key.val();
    for (rc = holes.get(hk, v, MDB_SET_RANGE); rc == 0 && !hole_after; rc = holes.get(hk, v, MDB_NEXT)) {
        if (hk.mv_size != kKeySize || v.mv_size != kKeySize) return Error("corrupt hole entry");
        hole_after = get_be64(hk.mv_data) > out.start || get_be64(v.mv_data) > out.start;
    }
    if (rc && rc != MDB_NOTFOUND) return store_error("read", rc);
    out.complete = below_mark && !hole_after;
    return out;
}

Result<Chunk> Store::read(std::uint64_t from, std::size_t max_events, std::size_t max_bytes,
                          std::uint64_t until) const {
    Txn txn;
    if (int rc = txn.begin(env_, MDB_RDONLY)) return store_error("begin", rc);
    Cursor cur;
    if (int rc = cur.open(txn.get(), dbs_->events)) return store_error("cursor", rc);
    Chunk chunk;
    chunk.first = from;
    Key key(from);
    MDB_val k = key.val();
    MDB_val v;
    int rc = cur.get(k, v, MDB_SET_RANGE);
    std::uint64_t last = from;
    for (; rc == 0 && chunk.events.size() < max_events && chunk.bytes < max_bytes; rc = cur.get(k, v, MDB_NEXT)) {
        if (get_be64(k.mv_data) >= until) break;
        auto rec = read_record(v);
        if (!rec) return Error("corrupt event record");
        last = get_be64(k.mv_data);
        std::optional<std::string> collection;
        if (rec->collection) collection.emplace(*rec->collection);
        chunk.events.emplace_back(last, std::make_shared<const PublishedEvent>(std::string(rec->did), rec->time_us,
                                                                            std::move(collection), rec->json));
        chunk.bytes += rec->json.size();
    }
    if (rc == 0 && get_be64(k.mv_data) >= until) {
        chunk.end = until;  // the next event lies at or beyond it
    } else if (rc == 0) {
        chunk.end = last + 1;  // a limit stopped the read
    } else if (rc == MDB_NOTFOUND) {
        // Everything to the end was read: the chunk reaches the end of the stored stream.
        std::uint64_t next = chunk.events.empty() ? from : last + 1;
        MDB_val nk = text_val(kNextSeqKey);
        if (mdb_get(txn.get(), dbs_->meta, &nk, &v) == 0 && v.mv_size == kKeySize)
            next = std::max(next, get_be64(v.mv_data));
        chunk.end = std::min(std::max(next, from), std::max(until, from));
    } else {
        return store_error("read", rc);
    }
    {
        std::lock_guard lock(mu_);
        for (const auto& [a, b] : holes_)
            if (a < chunk.end && chunk.first < b) chunk.holes.emplace_back(a, b);
    }
    return chunk;
}

Stats Store::stats() const {
    std::lock_guard lock(mu_);
    return Stats{events_, bytes_, events_ ? oldest_time_us_ : 0};
}

}  // namespace vantrel::history
