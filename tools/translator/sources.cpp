#include "tools/translator/sources.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>

#include "core/encode.hpp"
#include "tools/common/synthetic.hpp"

namespace vantrel::translator {

namespace {

std::int64_t wall_clock_us() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

class SyntheticSource final : public Source {
public:
    explicit SyntheticSource(std::uint64_t seed) : generator_(seed) {}

    std::optional<std::string> next() override {
        // Two events in the same microsecond, or a clock stepped back, still get rising stamps.
        const std::int64_t now = std::max(wall_clock_us(), last_us_ + 1);
        last_us_ = now;
        return core::encode_event_json(generator_.next(now));
    }

    void give_back(std::vector<std::string>) override {}

private:
    tools::SyntheticGenerator generator_;
    std::int64_t last_us_ = std::numeric_limits<std::int64_t>::min() + 1;
};

// Reads lines straight from the descriptor rather than through an iostream, so that waiting for
// a pipe can be interrupted: the standard library retries reads that a signal interrupted.
class ReplaySource final : public Source {
public:
    ReplaySource(int fd, bool owned, std::string name, bool loop, int interrupt_fd)
        : fd_(fd), owned_(owned), name_(std::move(name)), loop_(loop), interrupt_fd_(interrupt_fd) {}
    ReplaySource(const ReplaySource&) = delete;
    ReplaySource& operator=(const ReplaySource&) = delete;
    ~ReplaySource() override {
        if (owned_) ::close(fd_);
    }

    std::optional<std::string> next() override {
        if (!pending_.empty()) {
            std::string body = std::move(pending_.front());
            pending_.pop_front();
            return body;
        }
        for (;;) {
            while (auto line = read_line()) {
                if (line->empty()) continue;
                produced_in_pass_ = true;
                return line;
            }
            // A file without a single non-empty line would make a loop spin for ever.
            if (!loop_ || !produced_in_pass_ || failed_) return std::nullopt;
            if (::lseek(fd_, 0, SEEK_SET) != 0) {
                report("cannot start over");
                return std::nullopt;
            }
            buffer_.clear();
            start_ = 0;
            at_end_ = false;
            produced_in_pass_ = false;
        }
    }

    void give_back(std::vector<std::string> bodies) override {
        for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) pending_.push_front(std::move(*it));
    }

private:
    // The next line without its line feed, the unterminated rest at the end of the input, or
    // nullopt at the end (or on an error or an interruption).
    std::optional<std::string> read_line() {
        for (;;) {
            const auto nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(start_, nl - start_);
                start_ = nl + 1;
                return line;
            }
            if (at_end_ || failed_) {
                if (start_ == buffer_.size()) return std::nullopt;
                std::string rest = buffer_.substr(start_);
                start_ = buffer_.size();
                return rest;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            fill();
        }
    }

    void fill() {
        constexpr std::size_t chunk = 64 * 1024;
        if (!wait_readable()) {
            at_end_ = true;
            failed_ = true;  // interrupted: no looping either
            return;
        }
        const std::size_t old = buffer_.size();
        buffer_.resize(old + chunk);
        const ssize_t n = ::read(fd_, buffer_.data() + old, chunk);
        buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n == 0) at_end_ = true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            report("read failed");
            failed_ = true;
        }
    }

    // Regular files are always readable; anything else is waited for together with the
    // interrupt descriptor. False when the interrupt came first.
    bool wait_readable() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
            const int rc = ::poll(fds, interrupt_fd_ >= 0 ? 2 : 1, -1);
            if (rc < 0 && errno == EINTR) continue;
            if (rc > 0 && fds[1].revents != 0 && interrupt_fd_ >= 0) return false;
            return true;
        }
    }

    void report(const char* what) {
        std::fprintf(stderr, "vantrel-translator: %s '%s': %s\n", what, name_.c_str(), std::strerror(errno));
    }

    int fd_;
    bool owned_;
    std::string name_;
    bool loop_;
    int interrupt_fd_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
    bool produced_in_pass_ = false;
    std::deque<std::string> pending_;
};

}  // namespace

std::unique_ptr<Source> synthetic_source(std::uint64_t seed) {
    return std::make_unique<SyntheticSource>(seed);
}

Result<std::unique_ptr<Source>> replay_source(const std::string& path, bool loop, int interrupt_fd) {
    if (path == "-") {
        if (loop) return Error("--loop needs a file: standard input cannot be read twice");
        return std::unique_ptr<Source>(
            std::make_unique<ReplaySource>(STDIN_FILENO, false, "standard input", false, interrupt_fd));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error("cannot open '" + path + "': " + std::strerror(errno));
    return std::unique_ptr<Source>(std::make_unique<ReplaySource>(fd, true, path, loop, interrupt_fd));
}

}  // namespace vantrel::translator
