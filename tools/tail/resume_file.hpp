// ResumeFile: where vantrel-tail keeps the greatest time_us it printed, so that a restarted
// tail, or one that reconnects, asks the server for what follows it and prints no event twice.
//
// What a caller must know:
// - The file holds one signed decimal number and a newline. An absent file means "no position
//   yet"; anything else that is not such a number is an error, never a silent fresh start.
// - save() writes a temporary file beside FILE and renames it over FILE, so a reader (or a
//   tail killed half-way) sees the old number or the new one, never a mix. It does not fsync:
//   the position survives the tail, not a crash of the machine.
// - A caller saves only what has reached standard output (flushed), and saves before it
//   reconnects or exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::tail {

class ResumeFile {
public:
    // Reads FILE and checks that its directory takes the temporary file.
    static Result<ResumeFile> open(std::string path);

    // The time_us last saved (or read at open), nullopt when there is none yet.
    std::optional<std::int64_t> position() const { return saved_; }

    // Records `time_us`; does nothing when it is already the saved position.
    Result<Ok> save(std::int64_t time_us);

    const std::string& path() const { return path_; }

private:
    ResumeFile(std::string path, std::optional<std::int64_t> saved);

    std::string path_;
    std::string temp_path_;
    std::optional<std::int64_t> saved_;
};

// The top-level integer member "time_us" of an event's JSON text; nullopt when the text is not
// an object with such a member. Nested members of that name (inside a record) do not count.
// This is a scan, not a validation: the server sends exact JSON.
std::optional<std::int64_t> event_time_us(std::string_view json);

}  // namespace vantrel::tail
