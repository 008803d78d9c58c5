// MessageDecompressor: turns the binary message of a compressed subscription back into the
// event's JSON text.
//
// Each message is exactly one zstd frame, made with the server's dictionary and carrying no
// content size, so it is decompressed in streaming mode until the frame ends. The frame
// header names the dictionary it was made with; a frame naming another dictionary than the
// one loaded is refused with both IDs in the message instead of being decoded into garbage.
// One decompressor holds the prepared dictionary and one reusable context: one per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct ZSTD_DCtx_s;
struct ZSTD_DDict_s;

namespace vantrel::wsclient {

// Largest decompressed message accepted: far above any event, low enough that a corrupt or
// hostile frame cannot make a client allocate without bound.
constexpr std::size_t max_message_size = 64 * 1024 * 1024;

class MessageDecompressor {
public:
    // Loads a zstd dictionary file (with its magic number and ID, as the server uses it).
    static Result<MessageDecompressor> load(const std::string& path);
    // The same from bytes already in memory; `origin` names them in error messages.
    static Result<MessageDecompressor> from_bytes(std::string_view dictionary, std::string origin);

    // Replaces `out` with the content of `frame`, which must be exactly one complete frame made
    // with this dictionary.
    Result<Ok> decompress(std::string_view frame, std::string& out);

    std::uint32_t dict_id() const { return dict_id_; }
    const std::string& origin() const { return origin_; }

private:
    struct Free {
        void operator()(ZSTD_DCtx_s* p) const;
        void operator()(ZSTD_DDict_s* p) const;
    };
    std::unique_ptr<ZSTD_DDict_s, Free> ddict_;
    std::unique_ptr<ZSTD_DCtx_s, Free> dctx_;
    std::uint32_t dict_id_ = 0;
    std::string origin_;
};

// Where to look for the dictionary when no path is given, in order: where the package
// installs it (<bin>/../share/vantrel), next to the program (<bin>/../../dictionary, which is
// the checkout for a program in <checkout>/<build>/bin), the source tree the program was
// built from, and dictionary/ below the working directory.
std::vector<std::string> default_dictionary_paths();

// The first of default_dictionary_paths() that exists, or an error listing them all.
Result<std::string> find_default_dictionary();

// The decompressor for the dictionary at `path`, or at find_default_dictionary() when `path`
// is empty (the clients' --dict option).
Result<MessageDecompressor> load_dictionary_or_default(const std::string& path);

}  // namespace vantrel::wsclient
