// The ipc_client task (TranslatorLink): keeps a connection to the translator's Unix socket,
// reads frames, decodes each into an event and sends it on the bus, in frame order.
//
// It reconnects for ever with a doubling back-off (500 ms up to 10 s), reset only by a clean
// close. It is the only writer of the translator gauge: 0 when a connection attempt begins,
// 1 once connected (set before "connected to translator" is logged). It never writes to the
// socket. It counts the events whose time_us steps back (TimeSteps), across connections.
//
// It runs on a thread of its own. When a burst leaves a subscriber hub more than half the
// bus capacity behind, it waits (blocking that thread, at most kHubCatchUpWait) until the
// hubs have drained to a quarter: the translator's bytes wait in the socket meanwhile, and
// no subscriber is lagged by a burst its hub could not see in time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/bus/published_event.hpp"

namespace vantrel::history {
class History;
}
namespace vantrel::nats {
class StreamPublisher;
}

namespace vantrel {

inline constexpr std::chrono::milliseconds kInitialBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{10'000};
// From this many consecutive failures on, every failure is logged at error level.
inline constexpr unsigned kLoudFailureThreshold = 5;

// The longest the link waits for a hub to drain a burst; a hub held up longer lags itself.
inline constexpr std::chrono::milliseconds kHubCatchUpWait{250};

// Never returns on its own.
// With a history, every event sent on the bus is also recorded there, in bus order; with a
// stream publisher, handed to it for the NATS stream.
boost::asio::awaitable<void> run_ipc_client(std::string socket_path, EventBus::Sender bus,
                                            std::shared_ptr<history::History> history,
                                            std::shared_ptr<nats::StreamPublisher> publisher);

}  // namespace vantrel
