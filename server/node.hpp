// Node: this server's parts for its role, wired together and run under the supervisor.
//
//   single  translator link -> Ingest -> bus, and the history when one is configured;
//           cursors from the history
//   ingest  translator link -> Ingest -> bus and the stream publisher (the NATS stream);
//           cursors from the stream
//   edge    stream source -> Ingest -> bus; cursors from the stream
//
// Every role serves subscribers (the subscriber listener) and metrics (the metrics listener).
// The tasks start on the runtime's loops and the threads of the history and the stream
// through the supervisor, which reports any of them that ends. At the stop the node keeps
// what it still holds: the stream publisher gets a moment for its events, the history stores
// its queue. SIGHUP reloads the file: what can change while running is applied, the rest is
// named.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "server/config.hpp"
#include "server/http.hpp"
#include "server/runtime.hpp"
#include "server/subscribers/admission.hpp"
#include "server/supervisor.hpp"

namespace vantrel {

namespace history {
class History;
class StreamPublisher;
}  // namespace history
class StreamSource;

// One WARN per key of the file the server does not know (a misspelling, or an older file's).
void warn_unknown_keys(const config::Config& cfg);

// Where this node's events come from, as its start line and status page name it: on an edge
// "NATS stream <stream>", else "translator" (its socket is named apart, as `ipc`).
std::string source_name(const config::Config& cfg);

class Node {
public:
    // Opens what must be open before anything listens: the history store. The error is the
    // start-up report's ("open history at <path>" and the cause).
    static Result<std::unique_ptr<Node>> open(std::filesystem::path config_path, config::Config cfg,
                                              const char* env_log, const char* env_no_color);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Starts everything, waits for the supervisor's stop, keeps what is held; the exit status.
    int run(Supervisor& supervisor, Runtime& runtime);

    const char* role() const;  // single, ingest or edge

private:
    Node(std::filesystem::path config_path, config::Config cfg, const char* env_log, const char* env_no_color);
    // SIGHUP, on the main thread: reads the file again and applies what can change without a
    // restart. A file that no longer loads changes nothing.
    void reload();

    const std::filesystem::path config_path_;
    config::Config cfg_;  // in force; a reload changes what can change
    const char* env_log_;
    const char* env_no_color_;
    std::shared_ptr<Admission> admission_;
    std::shared_ptr<http::Health> health_;
    std::shared_ptr<history::History> history_;
    std::shared_ptr<history::StreamPublisher> publisher_;
    std::shared_ptr<StreamSource> source_;
};

}  // namespace vantrel
