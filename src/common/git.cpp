#include "common/git.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev {

namespace {

// A one-message channel from the calling thread to the watchdog.
class CompletionSignal {
public:
    void send() {
        {
            std::lock_guard lock(mutex_);
            sent_ = true;
        }
        ready_.notify_one();
    }

    // True when the message came before the limit passed.
    bool receive_within(std::chrono::nanoseconds limit) {
        // steady_clock::now() + limit must not overflow; a century is as good
        // as forever here.
        limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, limit, [this] { return sent_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool sent_ = false;
};

// Ends the child's whole tree when the time limit passes before finish().
// The child stays unreaped until after finish() has joined the thread, so the
// kill can only ever reach this child's own processes.
class Watchdog {
public:
    Watchdog(platform::Child& child, std::chrono::nanoseconds limit) {
        try {
            thread_ = std::thread([this, &child, limit] {
                if (signal_.receive_within(limit)) return;
                timed_out_.store(true, std::memory_order_relaxed);
                child.terminate_tree();
            });
        } catch (const std::system_error&) {
            throw std::runtime_error("failed to spawn thread");
        }
    }

    ~Watchdog() {
        if (thread_.joinable()) finish();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Whether the limit passed; the join orders the watchdog's store before
    // this load, so relaxed ordering is enough.
    bool finish() {
        signal_.send();
        thread_.join();
        return timed_out_.load(std::memory_order_relaxed);
    }

private:
    CompletionSignal signal_;
    std::atomic<bool> timed_out_{false};
    std::thread thread_;
};

}  // namespace

std::string to_string(const GitError& error) {
    struct Describe {
        std::string operator()(const git_error::SpawnFailed&) const { return "SpawnFailed"; }
        std::string operator()(const git_error::Timeout&) const { return "Timeout"; }
        std::string operator()(const git_error::Nonzero& e) const {
            return "Nonzero { stderr: " + text::quote(e.stderr_) + " }";
        }
        std::string operator()(const git_error::Io& e) const {
            return "Io(" + e.error.message() + " (os error " + std::to_string(e.error.value()) + "))";
        }
    };
    return std::visit(Describe{}, error);
}

std::ostream& operator<<(std::ostream& out, const GitError& error) { return out << to_string(error); }

GitResult run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                  std::chrono::nanoseconds time_limit) {
    platform::Command command{
        .program = "git",
        .args = std::vector<std::string>(args.begin(), args.end()),
        .in = stdin_text ? platform::Stdio::Pipe : platform::Stdio::Null,
    };
    auto child = platform::Child::spawn(command);
    if (!child) return std::unexpected(git_error::SpawnFailed{});

    // The watchdog starts before any input is written, so a git that never
    // reads its input cannot hold the call past its limit.
    Watchdog watchdog(*child, time_limit);
    auto finished = child->wait(stdin_text.value_or(std::string_view{}));
    bool timed_out = watchdog.finish();

    if (!finished) return std::unexpected(git_error::Io{finished.error()});
    if (timed_out) return std::unexpected(git_error::Timeout{});
    if (!finished->success()) {
        return std::unexpected(git_error::Nonzero{text::decode_utf8_lossy(std::move(finished->err))});
    }
    std::string out = text::decode_utf8_lossy(std::move(finished->out));
    std::string_view kept = text::trim(out);
    auto begin = static_cast<std::size_t>(kept.data() - out.data());
    out.erase(begin + kept.size());
    out.erase(0, begin);
    return out;
}

}  // namespace qev
