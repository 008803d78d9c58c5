// vantrel-server --check-config: what a start would find wrong with a configuration file,
// found without starting anything.
//
// Beyond loading the file (every error load_config reports), it checks what loading leaves to
// the start: that both listeners' addresses parse as host:port, that the history directory
// could be opened (it exists and may be read and written, or could be created), and that each
// NATS server URL is well-formed. Nothing is bound, created or locked, so a server running on
// the same file is never disturbed: the history directory is looked at, not opened as a store
// (a running server holds the store's lock). Permissions are those of the user running the
// check: run it as the server's user.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <vector>

#include "core/error.hpp"
#include "server/config.hpp"

namespace vantrel::config {

// What a loaded configuration would fail on at start, each as [what, cause].
std::vector<Error> check_config(const Config& config);

// The whole run: load, check, report. Each problem goes to `err` as a report of its own in
// the start-up report's shape, unknown keys as warnings; a file without problems gets
// "configuration ok: <path>" on `out`. Returns the exit status, 0 or 1.
int run_check_config(const std::filesystem::path& path, std::ostream& out, std::ostream& err);

}  // namespace vantrel::config
