// core::os_error_text: the number is shown for operating-system errors only.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/os_error.hpp"

namespace {

using vantrel::core::os_error_text;

// Stands for the resolver's and the protocol libraries' own categories.
class LookupCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "lookup"; }
    std::string message(int) const override { return "Host not found (authoritative)"; }
};

TEST(OsErrorText, NumbersSystemErrorsOnly) {
    static const LookupCategory lookup;
    const struct {
        boost::system::error_code ec;
        std::string text;
    } cases[] = {
        {{ENOENT, boost::system::system_category()}, "No such file or directory (os error 2)"},
        {{EADDRINUSE, boost::system::system_category()}, "Address already in use (os error 98)"},
        // The portable conditions carry no OS number of their own.
        {boost::system::errc::make_error_code(boost::system::errc::connection_refused),
         "Connection refused"},
        {{1, lookup}, "Host not found (authoritative)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(os_error_text(c.ec), c.text);
    }
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ENOENT), os_error_text({ENOENT, boost::system::system_category()}));
}

}  // namespace
