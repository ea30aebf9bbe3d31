#include "common/git.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev {

namespace {

// Why the watchdog stopped waiting.
enum class Ending { Finished, LimitPassed, Cancelled };

// A one-message channel to the watchdog: the first message is the one kept.
class EndingSignal {
public:
    void send(Ending ending) {
        {
            std::lock_guard lock(mutex_);
            if (!sent_) sent_ = ending;
        }
        ready_.notify_one();
    }

    // The message, or LimitPassed when none came within the limit.
    Ending receive_within(std::chrono::nanoseconds limit) {
        // steady_clock::now() + limit must not overflow; a century is as good
        // as forever here.
        limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return sent_.has_value(); })) return Ending::LimitPassed;
        return *sent_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Ending> sent_;
};

// A stop request only passes the word on: ending the tree takes up to the
// grace, and the thread that asked to stop must not wait for it.
struct PassOnStop {
    EndingSignal* signal;
    void operator()() const { signal->send(Ending::Cancelled); }
};

// Ends the child's whole tree when the time limit passes or a stop is
// requested before finish(). The child stays unreaped until after finish()
// has joined the thread, so the kill can only ever reach this child's own
// processes.
class Watchdog {
public:
    Watchdog(platform::Child& child, std::chrono::nanoseconds limit, std::stop_token stop) {
        try {
            thread_ = std::thread([this, &child, limit] {
                Ending ending = signal_.receive_within(limit);
                if (ending == Ending::Finished) return;
                ending_ = ending;
                child.terminate_tree();
            });
        } catch (const std::system_error&) {
            throw std::runtime_error("failed to spawn thread");
        }
        on_stop_.emplace(std::move(stop), PassOnStop{&signal_});
    }

    ~Watchdog() {
        if (thread_.joinable()) finish();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // How the call ended; the join orders the watchdog's write before this
    // read.
    Ending finish() {
        on_stop_.reset();
        signal_.send(Ending::Finished);
        thread_.join();
        return ending_;
    }

private:
    EndingSignal signal_;
    Ending ending_ = Ending::Finished;
    std::thread thread_;
    std::optional<std::stop_callback<PassOnStop>> on_stop_;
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
    // With no stop source there is nothing to cancel the call.
    return *run_git(args, stdin_text, time_limit, std::stop_token{});
}

Cancellable<GitResult> run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                               std::chrono::nanoseconds time_limit, std::stop_token stop) {
    if (stop.stop_requested()) return std::unexpected(Cancelled{});
    platform::Command command{
        .program = "git",
        .args = std::vector<std::string>(args.begin(), args.end()),
        .in = stdin_text ? platform::Stdio::Pipe : platform::Stdio::Null,
        .env_defaults = {{"GIT_TERMINAL_PROMPT", "0"}},
    };
    auto child = platform::Child::spawn(command);
    if (!child) return GitResult(std::unexpect, git_error::SpawnFailed{});

    // The watchdog starts before any input is written, so a git that never
    // reads its input cannot hold the call past its limit.
    Watchdog watchdog(*child, time_limit, std::move(stop));
    auto finished = child->wait(stdin_text.value_or(std::string_view{}));
    Ending ending = watchdog.finish();

    if (ending == Ending::Cancelled) return std::unexpected(Cancelled{});
    if (!finished) return GitResult(std::unexpect, git_error::Io{finished.error()});
    if (ending == Ending::LimitPassed) return GitResult(std::unexpect, git_error::Timeout{});
    if (!finished->success()) {
        return GitResult(std::unexpect, git_error::Nonzero{text::decode_utf8_lossy(std::move(finished->err))});
    }
    std::string out = text::decode_utf8_lossy(std::move(finished->out));
    std::string_view kept = text::trim(out);
    auto begin = static_cast<std::size_t>(kept.data() - out.data());
    out.erase(begin + kept.size());
    out.erase(0, begin);
    return GitResult(std::move(out));
}

}  // namespace qev
