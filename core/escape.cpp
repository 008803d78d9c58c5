/*
 * Writes text into an output string in three escaped forms: bare, quoted, and JSON string. Each
 * form walks the text with for_each_code_point, which decodes UTF-8 and passes each code point
 * along with the bytes to copy. The form then either writes an escape or copies those bytes. The
 * bare and quoted forms share append_control_escape, while the JSON form uses JSON's own escapes.
 * Every function appends to out and never clears it.
 */
#include "core/escape.hpp"

#include <algorithm>
#include <cstdint>

#include "core/utf8.hpp"

namespace vantrel::core {
namespace {

// Calls f(code point, bytes) for each code point of s; an ill-formed sequence is U+FFFD, its
// bytes those of U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        // Runs of ASCII are by far the common case.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            f(static_cast<char32_t>(s[i]), s.substr(i, 1));
            ++i;
            continue;
        }
        const auto cp = utf8::decode(s, i);
        f(cp.value, cp.valid ? s.substr(i, cp.length) : utf8::kReplacement);
        i += cp.length;
    }
}

// Writes v in lower-case hex, most significant digit first, padded with leading zeros to
// min_digits. The do-while always writes at least one digit, so 0 gives "0". Eight digits cover
// any 32-bit value; for example, 0x1f with min_digits 4 gives "001f".
void append_hex(std::string& out, std::uint32_t v, int min_digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[v & 0xf];
        v >>= 4;
    } while (v != 0 || n < min_digits);
    while (n > 0) out += buf[--n];
}

// Appends the escape of cp and returns true when cp is a control character.
bool append_control_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\0': out += "\\0"; return true;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                out += "\\u{";
                append_hex(out, static_cast<std::uint32_t>(cp), 1);
                out += '}';
                return true;
            }
            return false;
    }
}

// Whether s is printable ASCII throughout, the usual case, which needs no escape.
bool is_plain_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
}

}  // namespace

void append_bare(std::string& out, std::string_view s) {
    // Printable ASCII can be copied whole because the bare form keeps `"` and `\` as they are.
    if (is_plain_ascii(s)) {
        out += s;
        return;
    }
    for_each_code_point(s, [&](char32_t cp, std::string_view bytes) {
        if (!append_control_escape(out, cp)) out += bytes;
    });
}

// There is no all-ASCII shortcut here, because `"` and `\` are printable yet still need escaping.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for_each_code_point(s, [&](char32_t cp, std::string_view bytes) {
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (!append_control_escape(out, cp)) out += bytes;
        }
    });
    out += '"';
}

void append_json_text(std::string& out, std::string_view s) {
    out += '"';
    for_each_code_point(s, [&](char32_t cp, std::string_view bytes) {
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp < 0x20) {
                    out += "\\u";
                    append_hex(out, static_cast<std::uint32_t>(cp), 4);
                } else {
                    out += bytes;
                }
        }
    });
    out += '"';
}

}  // namespace vantrel::core
