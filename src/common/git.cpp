#include "common/git.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/text.hpp"
#include "platform/platform.hpp"
#include "platform/stop_relay.hpp"

namespace qev {

namespace {

// Why the watchdog stopped waiting.
enum class Ending { Finished, LimitPassed, Cancelled };

// Ends the child's whole tree when the time limit passes or a stop is
// requested before finish(). It runs from before git starts, so that a
// thread that cannot be made means no git has run, and the limit covers
// git's start too: an ending that comes before the child is known reaches
// it as soon as watch() names it. The child stays unreaped until after
// finish() has joined the thread, so the kill can only ever reach this
// child's own processes.
class Watchdog {
public:
    Watchdog(std::chrono::nanoseconds limit, std::stop_token stop) {
        // steady_clock::now() + limit must not overflow; a century is as good
        // as forever here.
        limit = std::min<std::chrono::nanoseconds>(limit, std::chrono::hours(24 * 365 * 100));
        try {
            thread_ = std::thread([this, limit] { watch_for(limit); });
        } catch (const std::system_error&) {
            throw std::runtime_error("failed to spawn thread");
        }
        on_stop_.emplace(std::move(stop), [this] { send(Ending::Cancelled); });
    }

    ~Watchdog() {
        if (thread_.joinable()) finish();
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void watch(platform::Child& child) {
        {
            std::lock_guard lock(mutex_);
            child_ = &child;
        }
        changed_.notify_one();
    }

    // How the call ended; the join orders the watchdog's write before this
    // read.
    Ending finish() {
        on_stop_.reset();
        send(Ending::Finished);
        thread_.join();
        return ending_;
    }

private:
    // The first message is the one kept.
    void send(Ending ending) {
        {
            std::lock_guard lock(mutex_);
            if (!sent_) sent_ = ending;
            finished_ = finished_ || ending == Ending::Finished;
        }
        changed_.notify_one();
    }

    void watch_for(std::chrono::nanoseconds limit) {
        std::unique_lock lock(mutex_);
        Ending ending = changed_.wait_for(lock, limit, [this] { return sent_.has_value(); }) ? *sent_
                                                                                           : Ending::LimitPassed;
        if (ending == Ending::Finished) return;
        ending_ = ending;
        changed_.wait(lock, [this] { return child_ || finished_; });
        if (!child_) return;  // git never started
        platform::Child* child = child_;
        lock.unlock();
        child->terminate_tree();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Ending> sent_;
    bool finished_ = false;
    platform::Child* child_ = nullptr;
    Ending ending_ = Ending::Finished;
    std::thread thread_;
    // A stop request only passes the word on: ending the tree takes up to
    // the grace, and the thread that asked to stop must not wait for it.
    std::optional<platform::StopRelay> on_stop_;
};

// What Prompts::Never sets in git's environment, over whatever is there.
// GIT_ASKPASS is set empty rather than removed: unset, git would fall back
// to core.askPass and then SSH_ASKPASS; empty, it runs no program at all.
std::vector<std::pair<std::string, std::optional<std::string>>> no_prompts() {
    return {{"GIT_TERMINAL_PROMPT", "0"},
            {"GIT_ASKPASS", ""},
            {"SSH_ASKPASS_REQUIRE", "never"},
            {"SSH_ASKPASS", std::nullopt},
            {"GCM_INTERACTIVE", "never"}};
}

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
                  std::chrono::nanoseconds time_limit, Prompts prompts) {
    // With no stop source there is nothing to cancel the call.
    return *run_git(args, stdin_text, time_limit, std::stop_token{}, prompts);
}

namespace {

// git run to its end: how it ended, or why it could not be run to its end.
Cancellable<std::expected<platform::Finished, GitError>> run_to_end(std::span<const std::string> args,
                                                                    std::optional<std::string_view> stdin_text,
                                                                    std::chrono::nanoseconds time_limit,
                                                                    std::stop_token stop, Prompts prompts) {
    using Ended = std::expected<platform::Finished, GitError>;
    if (stop.stop_requested()) return std::unexpected(Cancelled{});
    platform::Command command{
        .program = "git",
        .args = std::vector<std::string>(args.begin(), args.end()),
        .in = stdin_text ? platform::Stdio::Pipe : platform::Stdio::Null,
        .env_defaults = {{"GIT_TERMINAL_PROMPT", "0"}},
    };
    if (prompts == Prompts::Never) command.env_overrides = no_prompts();

    // Declared first, so the child outlives the watchdog's last use of it.
    std::optional<platform::Child> child;
    Watchdog watchdog(time_limit, std::move(stop));
    auto spawned = platform::Child::spawn(command);
    if (!spawned) {
        if (watchdog.finish() == Ending::Cancelled) return std::unexpected(Cancelled{});
        return Ended(std::unexpect, git_error::SpawnFailed{});
    }
    child.emplace(std::move(*spawned));
    // Watched before any input is written, so a git that never reads its
    // input cannot hold the call past its limit.
    watchdog.watch(*child);
    auto finished = child->wait(stdin_text.value_or(std::string_view{}));
    Ending ending = watchdog.finish();

    if (ending == Ending::Cancelled) return std::unexpected(Cancelled{});
    if (!finished) return Ended(std::unexpect, git_error::Io{finished.error()});
    if (ending == Ending::LimitPassed) return Ended(std::unexpect, git_error::Timeout{});
    return Ended(std::move(*finished));
}

std::string trimmed_output(std::string&& raw) {
    std::string out = text::decode_utf8_lossy(std::move(raw));
    std::string_view kept = text::trim(out);
    auto begin = static_cast<std::size_t>(kept.data() - out.data());
    out.erase(begin + kept.size());
    out.erase(0, begin);
    return out;
}

std::vector<std::string> in_dir(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
    std::vector<std::string> command{"-C", platform::path_to_text(dir)};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// A success's standard output, raw; any other ending as a GitError.
Cancellable<GitResult> run_for_output(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                                      std::chrono::nanoseconds time_limit, std::stop_token stop, Prompts prompts) {
    auto ended = run_to_end(args, stdin_text, time_limit, std::move(stop), prompts);
    if (!ended) return std::unexpected(Cancelled{});
    if (!*ended) return GitResult(std::unexpect, std::move(ended->error()));
    platform::Finished& finished = **ended;
    if (!finished.success()) {
        return GitResult(std::unexpect, git_error::Nonzero{text::decode_utf8_lossy(std::move(finished.err))});
    }
    return std::move(finished.out);
}

}  // namespace

Cancellable<GitResult> run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                               std::chrono::nanoseconds time_limit, std::stop_token stop, Prompts prompts) {
    auto ran = run_for_output(args, stdin_text, time_limit, std::move(stop), prompts);
    if (ran && *ran) **ran = trimmed_output(std::move(**ran));
    return ran;
}

Cancellable<GitResult> run_git_in(const std::filesystem::path& dir, std::initializer_list<std::string_view> args,
                                  std::chrono::nanoseconds time_limit, std::stop_token stop, Prompts prompts) {
    return run_git(in_dir(dir, args), std::nullopt, time_limit, std::move(stop), prompts);
}

Cancellable<GitResult> run_git_bytes_in(const std::filesystem::path& dir,
                                        std::initializer_list<std::string_view> args,
                                        std::chrono::nanoseconds time_limit, std::stop_token stop,
                                        Prompts prompts) {
    return run_for_output(in_dir(dir, args), std::nullopt, time_limit, std::move(stop), prompts);
}

Cancellable<std::expected<GitExit, GitError>> run_git_exit_in(const std::filesystem::path& dir,
                                                              std::initializer_list<std::string_view> args,
                                                              std::chrono::nanoseconds time_limit,
                                                              std::stop_token stop, Prompts prompts) {
    auto ended = run_to_end(in_dir(dir, args), std::nullopt, time_limit, std::move(stop), prompts);
    if (!ended) return std::unexpected(Cancelled{});
    using Exited = std::expected<GitExit, GitError>;
    if (!*ended) return Exited(std::unexpect, std::move(ended->error()));
    return Exited(GitExit{(*ended)->exit_code, trimmed_output(std::move((*ended)->out))});
}

}  // namespace qev
