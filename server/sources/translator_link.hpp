// The translator link: keeps a connection to the translator's Unix socket, reads frames,
// decodes each into an event and publishes it (Ingest), in frame order. Operators meet it
// under older names, kept as they are: the supervised task "ipc_client", the log target
// vantrel_server::ipc_client and the setting ipc_socket_path.
//
// It reconnects for ever with a doubling back-off (500 ms up to 10 s), reset only by a clean
// close. On a node with a link it is the only writer of the translator gauge: 0 when a
// connection attempt begins, 1 once connected (set before "connected to translator" is
// logged). It never writes to the socket. It counts the events whose time_us steps back
// (TimeSteps), across connections.
//
// It runs on a thread of its own ("link"), which Ingest may hold back during a burst: the
// translator's bytes then wait in the socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/bus/ingest.hpp"

namespace vantrel {

inline constexpr std::chrono::milliseconds kInitialBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{10'000};
// From this many consecutive failures on, every failure is logged at error level.
inline constexpr unsigned kLoudFailureThreshold = 5;

// Never returns on its own.
boost::asio::awaitable<void> run_translator_link(std::string socket_path, std::shared_ptr<Ingest> ingest);

}  // namespace vantrel
