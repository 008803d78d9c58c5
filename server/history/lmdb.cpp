/*
 * Helpers under the history store for LMDB: they turn return codes into error text, refuse a data
 * file shorter than the pages the environment reports, and count the pages a tree takes.
 */
#include "server/history/lmdb.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace vantrel::history {

std::string lmdb_error(int rc) {
    // Positive codes are errno values, so the OS text is used; LMDB's own codes are negative and
    // go to mdb_strerror.
    if (rc > 0) return core::os_error_text(rc);
    return mdb_strerror(rc);
}

Error store_error(std::string_view what, int rc) { return Error(std::string(what) + ": " + lmdb_error(rc)); }

Result<Ok> check_file_length(MDB_env* env) {
    MDB_envinfo info;
    MDB_stat st;
    int fd = -1;
    if (int rc = mdb_env_info(env, &info)) return Error(lmdb_error(rc));
    if (int rc = mdb_env_stat(env, &st)) return Error(lmdb_error(rc));
    if (int rc = mdb_env_get_fd(env, &fd)) return Error(lmdb_error(rc));
    struct stat fs;
    if (::fstat(fd, &fs) != 0) return Error(core::os_error_text(errno));
    // Pages are numbered from 0, so the last page number plus one is the page count: a last page
    // of 9 with 4096-byte pages needs 40960 bytes.
    const std::uint64_t needed = (static_cast<std::uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
    const auto size = static_cast<std::uint64_t>(fs.st_size);
    if (size < needed)
        return Error("data.mdb is shorter than the store it holds: " + std::to_string(size) +
                     " bytes, where the store reaches " + std::to_string(needed) +
                     " (a copy or restore cut short?)");
    return Ok{};
}

int tree_pages(MDB_txn* txn, MDB_dbi dbi, std::uint64_t& out) {
    MDB_stat st;
    const int rc = mdb_stat(txn, dbi, &st);
    // On failure `out` is left as the caller set it.
    if (rc == 0) out = st.ms_branch_pages + st.ms_leaf_pages + st.ms_overflow_pages;
    return rc;
}

}  // namespace vantrel::history
