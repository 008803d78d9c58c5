// UnixListener: the translator's listening Unix socket, created without ever clobbering a file
// that is not ours.
//
// At the path there may be nothing (fine), a stale socket left by an earlier run that nobody
// listens on any more (removed and replaced), or anything else: a regular file, a directory, a
// symbolic link (never followed) or a socket a live process listens on. The latter are refused
// with an error naming what was found. On destruction the socket file is removed, but only if
// the path still names the very socket this listener created.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace vantrel::translator {

class UnixListener {
public:
    static Result<UnixListener> open(std::string path, int backlog);

    UnixListener(UnixListener&& other) noexcept;
    UnixListener& operator=(UnixListener&& other) noexcept;
    UnixListener(const UnixListener&) = delete;
    UnixListener& operator=(const UnixListener&) = delete;
    ~UnixListener();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Accepts one pending connection as a non-blocking, close-on-exec descriptor; -1 with errno
    // set when there is none or accept failed.
    int accept_one() const;

    // Closes the socket and removes its file if the path still names it. Idempotent.
    void close();

private:
    UnixListener(int fd, std::string path, dev_t dev, ino_t ino);

    int fd_ = -1;
    std::string path_;
    dev_t dev_{};
    ino_t ino_{};
};

}  // namespace vantrel::translator
