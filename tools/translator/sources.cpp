#include "tools/translator/sources.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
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

class ReplaySource final : public Source {
public:
    ReplaySource(std::unique_ptr<std::ifstream> file, bool loop)
        : file_(std::move(file)), in_(file_ ? *file_ : std::cin), loop_(loop) {}

    std::optional<std::string> next() override {
        if (!pending_.empty()) {
            std::string body = std::move(pending_.front());
            pending_.pop_front();
            return body;
        }
        std::string line;
        for (;;) {
            while (std::getline(in_, line)) {
                if (line.empty()) continue;
                produced_in_pass_ = true;
                return line;
            }
            // A file without a single non-empty line would make a loop spin for ever.
            if (!loop_ || !produced_in_pass_) return std::nullopt;
            in_.clear();
            in_.seekg(0);
            produced_in_pass_ = false;
            if (!in_) return std::nullopt;
        }
    }

    void give_back(std::vector<std::string> bodies) override {
        for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) pending_.push_front(std::move(*it));
    }

private:
    std::unique_ptr<std::ifstream> file_;  // null for standard input
    std::istream& in_;
    bool loop_;
    bool produced_in_pass_ = false;
    std::deque<std::string> pending_;
};

}  // namespace

std::unique_ptr<Source> synthetic_source(std::uint64_t seed) {
    return std::make_unique<SyntheticSource>(seed);
}

Result<std::unique_ptr<Source>> replay_source(const std::string& path, bool loop) {
    if (path == "-") {
        if (loop) return Error("--loop needs a file: standard input cannot be read twice");
        return std::unique_ptr<Source>(std::make_unique<ReplaySource>(nullptr, false));
    }
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file) return Error("cannot open '" + path + "': " + std::strerror(errno));
    return std::unique_ptr<Source>(std::make_unique<ReplaySource>(std::move(file), loop));
}

}  // namespace vantrel::translator
