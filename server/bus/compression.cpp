#include "server/bus/compression.hpp"

#include <memory>
#include <mutex>

#include <zstd.h>

namespace vantrel {
namespace {

constexpr int kLevel = 3;

Error zstd_error(std::size_t code) { return Error(ZSTD_getErrorName(code)); }

// The prepared dictionary, built on first use and kept for the life of the process.
const ZSTD_CDict* prepared_dictionary() {
    static const ZSTD_CDict* cdict = [] () -> const ZSTD_CDict* {
        auto dict = compression_dictionary();
        if (!dict) return nullptr;
        return ZSTD_createCDict(dict->data(), dict->size(), kLevel);
    }();
    return cdict;
}

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One context per thread, reset for every frame.
ZSTD_CCtx* thread_context() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
    return ctx.get();
}

Result<Ok> configure(ZSTD_CCtx* cctx, const ZSTD_CDict* cdict) {
    const std::size_t steps[] = {
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0),
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 1),
        ZSTD_CCtx_refCDict(cctx, cdict),
    };
    for (std::size_t r : steps)
        if (ZSTD_isError(r)) return zstd_error(r);
    return Ok{};
}

}  // namespace

Result<Ok> compress_append(std::string& out, std::string_view input) {
    const ZSTD_CDict* cdict = prepared_dictionary();
    if (!cdict) return Error(std::string(kNoDictionaryMessage));
    ZSTD_CCtx* cctx = thread_context();
    if (!cctx) return Error("Allocation error : not enough memory");
    if (auto r = configure(cctx, cdict); !r) return r;

    const std::size_t start = out.size();
    // Room for the worst case up front, so the frame is written without regrowing.
    out.resize(start + ZSTD_compressBound(input.size()));
    ZSTD_outBuffer ob{out.data(), out.size(), start};
    ZSTD_inBuffer ib{input.data(), input.size(), 0};
    // Streamed in without a size hint, then ended: the frame carries no content size.
    std::size_t r = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_continue);
    while (!ZSTD_isError(r)) {
        r = ZSTD_compressStream2(cctx, &ob, &ib, ZSTD_e_end);
        if (r == 0) break;
        if (!ZSTD_isError(r) && ob.pos == ob.size) {
            out.resize(out.size() + r);
            ob.dst = out.data();
            ob.size = out.size();
        }
    }
    if (ZSTD_isError(r)) {
        out.resize(start);
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
        return zstd_error(r);
    }
    out.resize(ob.pos);
    return Ok{};
}

Result<std::string> compress_message(std::string_view json) {
    std::string out;
    if (auto r = compress_append(out, json); !r) return std::move(r).error();
    return out;
}

}  // namespace vantrel
