// Where the translator's frame bodies come from.
//
// A Source yields frame bodies one at a time. When a server goes away in the middle of a batch,
// the serving loop hands back the bodies that were not completely written; what happens to them
// is the source's policy: a replay sends them first on the next connection, a synthetic stream
// drops them (their time stamps would be stale by then) and goes on with fresh events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vantrel::translator {

class Source {
public:
    virtual ~Source() = default;
    // The next frame body, or nullopt at the end of the stream (or when reading was interrupted
    // by a signal).
    virtual std::optional<std::string> next() = 0;
    // Takes back bodies that were not completely written, in their order.
    virtual void give_back(std::vector<std::string> bodies) = 0;
};

// Generated events as JSON text, each stamped with the wall-clock time at which it is taken, in
// microseconds, strictly increasing over the whole run.
std::unique_ptr<Source> synthetic_source(std::uint64_t seed);

// Every non-empty line of the file at `path` ("-": standard input) as one body, byte for byte
// without its line feed. With `loop`, starts over at the end of the file; standard input cannot
// loop. A file without a single non-empty line ends at once, loop or not. While it waits for
// input from a pipe or terminal it also watches `interrupt_fd`, and ends the stream as soon as
// that becomes readable (the signal handler's self-pipe).
Result<std::unique_ptr<Source>> replay_source(const std::string& path, bool loop, int interrupt_fd);

}  // namespace vantrel::translator
