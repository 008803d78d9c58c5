/*
 * Opens a listening Unix stream socket at a path, refusing to remove anything except a socket that
 * nobody listens on. It fits the path into a sockaddr_un, inspects any existing entry with lstat,
 * and probes a socket found there by connecting to it; only a refused connection lets the file be
 * unlinked. After bind and listen it records the new file's device and inode, and close() compares
 * them again before unlinking. Moves hand the descriptor over and leave -1 behind, so exactly one
 * object closes the socket and removes its file.
 */
#include "tools/translator/unix_listener.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vantrel::translator {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Describes the kind of entry found, for the refusal message in open(). open() calls this only for
// entries that are not sockets, so the last line covers every remaining type.
const char* file_type_name(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a socket";
}

// Fills `addr` for `path`; false if the path does not fit (sun_path holds 107 bytes and a NUL).
bool make_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The memset above has zeroed sun_path, and the size test keeps one byte free after the copy,
    // so the path always ends in a NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Whether a process accepts connections on the socket file at `addr`: 0 if nobody does (the
// file is stale), 1 if somebody does, or an errno value when the probe itself failed.
int probe_listener(const sockaddr_un& addr) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // errno is saved at once because the close() on the next line may change it.
    const int err = errno;
    ::close(fd);
    if (rc == 0) return 1;
    // ECONNREFUSED means the file exists but no process accepts on it. Any other failure, such as
    // a permission error, is returned so that the caller refuses instead of guessing.
    return err == ECONNREFUSED ? 0 : err;
}

}  // namespace

Result<UnixListener> UnixListener::open(std::string path, int backlog) {
    sockaddr_un addr;
    // Tested before make_address so that an empty path gets its own message instead of the
    // too-long one.
    if (path.empty()) return Error("the socket path is empty");
    if (!make_address(path, addr)) {
        return Error("socket path '" + path + "' is too long (" + std::to_string(path.size()) +
                     " bytes, at most " + std::to_string(sizeof addr.sun_path - 1) + ")");
    }

    struct stat st;
    // lstat rather than stat, so a symbolic link is reported and refused as a link rather than
    // followed to its target.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return Error("'" + path + "' exists and is " + file_type_name(st.st_mode) +
                         "; refusing to replace it");
        }
        const int probe = probe_listener(addr);
        if (probe == 1) {
            return Error("'" + path + "' is a socket in use by a running process; refusing to "
                         "replace it");
        }
        if (probe != 0) {
            return Error("cannot tell whether socket '" + path + "' is in use (" +
                         errno_text(probe) + "); refusing to replace it");
        }
        // Stale: nobody listens. Check once more that it is still a socket before removing it.
        struct stat again;
        // The entry must still be a socket with the device and inode seen before the probe; if
        // not, open() gives up rather than remove something else.
        if (::lstat(path.c_str(), &again) != 0 || !S_ISSOCK(again.st_mode) ||
            again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
            return Error("'" + path + "' changed while it was being checked; refusing to replace it");
        }
        // ENOENT means the file is already gone, which leaves the path free just as the unlink
        // would have.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return Error("cannot remove stale socket '" + path + "': " + errno_text(errno));
        }
    } else if (errno != ENOENT) {
        return Error("cannot inspect '" + path + "': " + errno_text(errno));
    }

    // Non-blocking, so accept_one() returns -1 with EAGAIN instead of waiting when no client is
    // pending.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error("cannot create a Unix socket: " + errno_text(errno));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return Error("cannot bind '" + path + "': " + errno_text(err));
    }
    // This lstat records the device and inode of the file that bind just created, and close()
    // compares against them later. If the lstat or listen fails, the new file is unlinked so no
    // socket file is left behind.
    if (::lstat(path.c_str(), &st) != 0 || ::listen(fd, backlog) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return Error("cannot listen on '" + path + "': " + errno_text(err));
    }
    return UnixListener(fd, std::move(path), st.st_dev, st.st_ino);
}

UnixListener::UnixListener(int fd, std::string path, dev_t dev, ino_t ino)
    : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}

// other keeps -1, so its destructor neither closes the descriptor nor unlinks the path.
UnixListener::UnixListener(UnixListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

UnixListener& UnixListener::operator=(UnixListener&& other) noexcept {
    if (this != &other) {
        // The socket this object held is closed and its file removed before it takes over other's.
        close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

UnixListener::~UnixListener() { close(); }

int UnixListener::accept_one() const {
    // Null address arguments because the peer's address is not used. The flags apply to the new
    // connection's descriptor, not to the listener.
    return ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void UnixListener::close() {
    // -1 marks a listener that was moved from or already closed, so the destructor after an
    // explicit close() does nothing.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    // Someone may have replaced the file since; remove only our own socket.
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
        ::unlink(path_.c_str());
    }
}

}  // namespace vantrel::translator
