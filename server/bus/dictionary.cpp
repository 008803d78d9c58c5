// The compiled-in zstd dictionary. The build passes its path; without it the program has
// no dictionary and compress=true is refused.
#include <optional>
#include <string_view>

#ifdef VANTREL_DICTIONARY_FILE
asm(".section .rodata\n"
    ".balign 16\n"
    ".global vantrel_dictionary_begin\n"
    "vantrel_dictionary_begin:\n"
    ".incbin \"" VANTREL_DICTIONARY_FILE "\"\n"
    ".global vantrel_dictionary_end\n"
    "vantrel_dictionary_end:\n"
    ".previous\n");
extern "C" const char vantrel_dictionary_begin[];
extern "C" const char vantrel_dictionary_end[];
#endif

namespace vantrel {

std::optional<std::string_view> compression_dictionary() {
#ifdef VANTREL_DICTIONARY_FILE
    static const std::string_view bytes(vantrel_dictionary_begin,
                                        vantrel_dictionary_end - vantrel_dictionary_begin);
    return bytes;
#else
    return std::nullopt;
#endif
}

}  // namespace vantrel
