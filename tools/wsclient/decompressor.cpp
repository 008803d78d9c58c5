/*
 * Wraps a zstd dictionary together with one decompression context. load reads the dictionary file
 * whole. from_bytes takes its ID, prepares it as a DDict and binds the context to it, so every
 * later decompress uses that dictionary. decompress checks the frame's magic number and dictionary
 * ID, then streams the output into a string that doubles up to max_message_size; after a failure
 * it resets the context so the next frame starts clean. The default-path helpers try a list of
 * candidate locations in order, and load_dictionary_or_default falls back on them when no path is
 * given.
 */
#include "tools/wsclient/decompressor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <zstd.h>

namespace vantrel::wsclient {

// The deleters for the two unique_ptrs are defined here, where zstd.h is included, so the header
// needs only forward declarations of the zstd structs.
void MessageDecompressor::Free::operator()(ZSTD_DCtx_s* p) const { ZSTD_freeDCtx(p); }
void MessageDecompressor::Free::operator()(ZSTD_DDict_s* p) const { ZSTD_freeDDict(p); }

Result<MessageDecompressor> MessageDecompressor::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Error("cannot open dictionary '" + path + "': " + std::strerror(errno));
    }
    // Reads the whole file into memory; istreambuf_iterator keeps every byte, including any NUL or
    // line break.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Error("cannot read dictionary '" + path + "'");
    return from_bytes(bytes, path);
}

Result<MessageDecompressor> MessageDecompressor::from_bytes(std::string_view dictionary, std::string origin) {
    MessageDecompressor out;
    out.origin_ = std::move(origin);
    // An ID of 0 means the bytes lack the dictionary magic number or carry no ID. Such a
    // dictionary could not be matched against frame headers, so it is refused.
    out.dict_id_ = ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size());
    if (out.dict_id_ == 0) {
        return Error("'" + out.origin_ + "' is not a zstd dictionary (no dictionary magic number or ID)");
    }
    out.ddict_.reset(ZSTD_createDDict(dictionary.data(), dictionary.size()));
    if (!out.ddict_) return Error("'" + out.origin_ + "' is not a usable zstd dictionary");
    out.dctx_.reset(ZSTD_createDCtx());
    if (!out.dctx_) return Error("cannot create a zstd decompression context");
    // The context now refers to the prepared dictionary. The session-only resets in decompress
    // keep this reference, so it is set once per decompressor.
    const std::size_t r = ZSTD_DCtx_refDDict(out.dctx_.get(), out.ddict_.get());
    if (ZSTD_isError(r)) return Error(ZSTD_getErrorName(r));
    return out;
}

Result<Ok> MessageDecompressor::decompress(std::string_view frame, std::string& out) {
    out.clear();
    // Assembles the first four bytes as a little-endian number, which must equal the zstd frame
    // magic number. Input shorter than four bytes is refused before any byte is read.
    if (frame.size() < 4 || (static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[0])) |
                              static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[1])) << 8 |
                              static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[2])) << 16 |
                              static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame[3])) << 24) !=
                                 ZSTD_MAGICNUMBER) {
        return Error("not a zstd frame (no zstd magic number)");
    }
    // Returns 0 when the frame header names no dictionary, which gets its own message below.
    const unsigned frame_dict = ZSTD_getDictID_fromFrame(frame.data(), frame.size());
    if (frame_dict != dict_id_) {
        if (frame_dict == 0) {
            return Error("the frame names no dictionary, but one with ID " + std::to_string(dict_id_) +
                         " from '" + origin_ + "' is expected");
        }
        return Error("the frame was made with dictionary ID " + std::to_string(frame_dict) +
                     ", but '" + origin_ + "' has ID " + std::to_string(dict_id_));
    }

    ZSTD_DCtx* dctx = dctx_.get();
    // Clears any frame state a previous call may have left, while keeping the referenced
    // dictionary.
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    std::size_t r = 0;

    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    std::size_t produced = 0;
    // First guess at the output size: four times the frame, at least 1024 bytes. For example, a
    // 300-byte frame starts with 1200 bytes of room.
    out.resize(std::max<std::size_t>(frame.size() * 4, 1024));
    while (true) {
        ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
        r = ZSTD_decompressStream(dctx, &output, &input);
        produced += output.pos;
        // On any failure, out is emptied and the context is reset, so the next call starts at a
        // frame boundary.
        if (ZSTD_isError(r)) {
            out.clear();
            ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            return Error(ZSTD_getErrorName(r));
        }
        if (r == 0) break;  // the frame is complete and flushed
        // All input has been consumed and the output still has room, yet the decoder expects more,
        // so the frame stops short.
        if (output.pos < output.size && input.pos == input.size) {
            // Everything was read and the output has room, yet the frame goes on.
            out.clear();
            ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
            return Error("truncated zstd frame");
        }
        // A full buffer doubles up to max_message_size: 1200 bytes grow to 2400, then 4800, and so
        // on. Once the buffer is at that cap and still full, the message is refused rather than
        // grown.
        if (produced == out.size()) {
            if (out.size() >= max_message_size) {
                out.clear();
                ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
                return Error("decompressed message larger than " + std::to_string(max_message_size) + " bytes");
            }
            out.resize(std::min(out.size() * 2, max_message_size));
        }
    }
    // Shrinks out to the bytes actually written.
    out.resize(produced);
    // The loop stops at the end of the first frame, so any leftover input means trailing bytes or
    // a second frame.
    if (input.pos != input.size) {
        out.clear();
        return Error("data after the end of the zstd frame");
    }
    return Ok{};
}

std::vector<std::string> default_dictionary_paths() {
    constexpr const char* relative = "dictionary/vantrel-events.zdict";
    std::vector<std::string> paths;
    std::error_code ec;
    // The program's own path, read through /proc. If that fails, the two program-relative
    // candidates are left out.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Installed: <prefix>/bin/vantrel-tail and <prefix>/share/vantrel/vantrel-events.zdict.
        paths.push_back((exe.parent_path() / ".." / "share" / "vantrel" / "vantrel-events.zdict").lexically_normal().string());
        paths.push_back((exe.parent_path() / ".." / ".." / relative).lexically_normal().string());
    }
#ifdef VANTREL_SOURCE_DIR
    // Present only when the build defines VANTREL_SOURCE_DIR.
    paths.push_back((std::filesystem::path(VANTREL_SOURCE_DIR) / relative).lexically_normal().string());
#endif
    // Relative, so it is looked up against the working directory when it is checked.
    paths.push_back(relative);
    return paths;
}

Result<std::string> find_default_dictionary() {
    std::string tried;
    for (const auto& p : default_dictionary_paths()) {
        std::error_code ec;
        // Errors go into ec, so a path that cannot be checked, or is a directory, counts as absent
        // and is listed in the message.
        if (std::filesystem::is_regular_file(p, ec)) return p;
        tried += "\n    " + p;
    }
    return Error("no dictionary found; give one with --dict. Looked in:" + tried);
}

Result<MessageDecompressor> load_dictionary_or_default(const std::string& path) {
    if (!path.empty()) return MessageDecompressor::load(path);
    auto found = find_default_dictionary();
    // The search error is passed on unchanged.
    if (!found) return std::move(found).error();
    return MessageDecompressor::load(*found);
}

}  // namespace vantrel::wsclient
