// Text written where it could be misread: log lines, error messages, JSON documents.
//
// Text lines never carry a control character as it is: a value that holds a line feed must
// not start a line of its own that reads like another event, and an ESC must not reach the
// terminal. Everything written into a text line from outside (the message, the target, field
// names, text and displayed values) goes through these escapes: \n \r \t \0, and
// \u{<lower-case hex>} for every other C0 control, DEL and the C1 controls U+0080-U+009F
// (\u{1b} for ESC, \u{7f} for DEL). Quoted text also escapes `"` and `\` so that it reads
// back exactly; bare text keeps them, so that an error message or a path reads as it was
// written. Ill-formed UTF-8 shows as U+FFFD in all three forms.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core {

// s in double quotes, `"` `\` and control characters escaped.
void append_quoted(std::string& out, std::string_view s);
// s as it is, control characters escaped.
void append_bare(std::string& out, std::string_view s);
// s as a JSON string of any bytes: the quote, the backslash and controls escaped as JSON
// requires, ill-formed UTF-8 as U+FFFD (the event encoder's append_json_string takes text known
// to be well-formed).
void append_json_text(std::string& out, std::string_view s);

}  // namespace vantrel::core
