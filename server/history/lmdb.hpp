// The thin LMDB layer under the history store: transactions and cursors that are ended
// unless committed, error texts, the byte order of keys and values, and the checks of an
// environment the store's records do not come into. What the records mean is store.cpp's.
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"

namespace vantrel::history {

// Keys are sequence numbers in big-endian, so that the B+tree's order is the stream's.
inline constexpr std::size_t kKeySize = 8;

// An LMDB return code as text: the OS's text for an errno, LMDB's own otherwise.
std::string lmdb_error(int rc);
// "<what>: <text of rc>".
Error store_error(std::string_view what, int rc);

// A file cut short (a copy or restore that did not finish) would fault on the first read of a
// page past its end: refused, with a cause that says so, before any page but the meta pages
// is read.
Result<Ok> check_file_length(MDB_env* env);
// The pages a tree takes (branch, leaf and overflow pages), as the transaction sees it.
int tree_pages(MDB_txn* txn, MDB_dbi dbi, std::uint64_t& out);

inline MDB_val text_val(std::string_view text) { return MDB_val{text.size(), const_cast<char*>(text.data())}; }

inline void put_be64(unsigned char* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(v);
        v >>= 8;
    }
}

inline std::uint64_t get_be64(const void* p) {
    const auto* b = static_cast<const unsigned char*>(p);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

template <class T>
void put_le(unsigned char* out, T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out[i] = static_cast<unsigned char>(u);
        u >>= 8;
    }
}

template <class T>
T get_le(const unsigned char* p) {
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) u = (u << 8) | p[i];
    return static_cast<T>(u);
}

struct Key {
    explicit Key(std::uint64_t v) { put_be64(bytes, v); }
    MDB_val val() { return MDB_val{kKeySize, bytes}; }
    unsigned char bytes[kKeySize];
};

// A transaction that is aborted unless committed.
class Txn {
public:
    Txn() = default;
    ~Txn() {
        if (txn_) mdb_txn_abort(txn_);
    }
    Txn(const Txn&) = delete;
    Txn& operator=(const Txn&) = delete;

    int begin(MDB_env* env, unsigned flags) { return mdb_txn_begin(env, nullptr, flags, &txn_); }
    int commit() {
        const int rc = mdb_txn_commit(txn_);
        txn_ = nullptr;  // freed by the commit, whatever its outcome
        return rc;
    }
    MDB_txn* get() const { return txn_; }

private:
    MDB_txn* txn_ = nullptr;
};

class Cursor {
public:
    Cursor() = default;
    ~Cursor() {
        if (cur_) mdb_cursor_close(cur_);
    }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    int open(MDB_txn* txn, MDB_dbi dbi) { return mdb_cursor_open(txn, dbi, &cur_); }
    // A write transaction frees its cursors when it ends: close them before the commit.
    void close() {
        if (cur_) mdb_cursor_close(cur_);
        cur_ = nullptr;
    }
    int get(MDB_val& k, MDB_val& v, MDB_cursor_op op) { return mdb_cursor_get(cur_, &k, &v, op); }
    MDB_cursor* get() const { return cur_; }

private:
    MDB_cursor* cur_ = nullptr;
};

}  // namespace vantrel::history
