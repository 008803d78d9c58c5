/*
 * Turns OS errors into display text: both overloads append " (os error <n>)" to the system
 * category's message, and a boost code from any other category returns only its message.
 */
#include "core/os_error.hpp"

#include <system_error>

namespace vantrel::core {

namespace {

std::string with_number(std::string message, int code) {
    message += " (os error ";
    message += std::to_string(code);
    message += ')';
    return message;
}

}  // namespace

std::string os_error_text(int errno_value) {
    return with_number(std::system_category().message(errno_value), errno_value);
}

std::string os_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return with_number(ec.message(), ec.value());
    return ec.message();
}

}  // namespace vantrel::core
