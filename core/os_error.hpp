// Operating-system errors as users read them: "No such file or directory (os error 2)".
//
// The number is kept next to the text so that a report can be searched for whatever the
// locale made of the message. Errors of other categories (the resolver's, a stream's, a
// protocol's) have no such number and are shown by their message alone.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace vantrel::core {

// The text of an errno value: "<message> (os error <n>)".
std::string os_error_text(int errno_value);

// The same for an error code of the system category; any other category gives its message.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace vantrel::core
