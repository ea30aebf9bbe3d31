// The one way the library runs git: with a time limit, and with every
// outcome classified instead of printed.
//
// Every call blocks the calling thread until git has exited or been ended,
// and may be made from any number of threads at once: each runs its own
// git under a watchdog thread of its own. What git does fails as a value
// (GitError, or Cancelled on a stop request); a call throws only
// std::runtime_error when its watchdog thread cannot be made, and
// std::bad_alloc.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qev {

namespace git_error {
// git could not be started; why is not kept.
struct SpawnFailed {
    bool operator==(const SpawnFailed&) const = default;
};
// The time limit passed and git was ended.
struct Timeout {
    bool operator==(const Timeout&) const = default;
};
// git ended unsuccessfully; its standard error, decoded and untrimmed.
struct Nonzero {
    // The trailing underscore is not a private-member mark: <cstdio> may
    // define stderr as a macro, which would swallow a member of that name.
    std::string stderr_;
    bool operator==(const Nonzero&) const = default;
};
// Waiting for git failed.
struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
};
}  // namespace git_error

// A closed set of failures; std::visit and std::get_if work on it as on any
// variant.
struct GitError : std::variant<git_error::SpawnFailed, git_error::Timeout, git_error::Nonzero,
                               git_error::Io> {
    using variant::variant;
};

// The diagnostic text: SpawnFailed, Timeout, Nonzero { stderr: "..." }, Io(...).
std::string to_string(const GitError& error);
std::ostream& operator<<(std::ostream& out, const GitError& error);

using GitResult = std::expected<std::string, GitError>;

// A call ended by a stop request rather than by git. It is not a GitError:
// nothing failed, and callers record nothing for it.
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
template <class T>
using Cancellable = std::expected<T, Cancelled>;

// Whether git may ask a person anything while it runs.
enum class Prompts {
    // As the environment and git's configuration allow, but for git's own
    // terminal prompt, which is off unless the caller's environment sets
    // GIT_TERMINAL_PROMPT (see run_git).
    AsEnvironment,
    // None at all, whatever the environment and the configuration hold: no
    // terminal prompt (GIT_TERMINAL_PROMPT=0); no askpass program for git
    // (GIT_ASKPASS set empty, which passes over core.askPass and SSH_ASKPASS
    // too) nor for ssh (SSH_ASKPASS_REQUIRE=never, SSH_ASKPASS removed); no
    // window of Git Credential Manager's (GCM_INTERACTIVE=never). A remote
    // that wants credentials fails at once instead, which needs_credentials
    // (<qev_sync/sync.hpp>) tells from git's standard error. Still able to ask:
    // ssh older than OpenSSH 8.4, which knows no SSH_ASKPASS_REQUIRE, runs
    // its built-in askpass program when DISPLAY is set; a credential helper
    // of another kind; and on Windows ssh reading git's hidden console.
    Never,
};

// Runs git with args (no shell), optionally feeding stdin_text, and ends it
// and everything it started once time_limit has passed. Success carries the
// standard output, decoded and trimmed of white space.
//
// git's own prompts (a user name, a password) fail at once instead of
// waiting for an answer nobody gives: git gets GIT_TERMINAL_PROMPT=0 unless
// the caller's environment sets it, the one change the runner makes to the
// environment git inherits unless `prompts` is Prompts::Never; and on POSIX
// git runs in a session of its own with no controlling terminal. What still
// asks, unless Prompts::Never stops it, is an askpass program the
// environment or the configuration names (GIT_ASKPASS, core.askPass,
// SSH_ASKPASS), which may open a window, and ssh's own questions (an
// unknown host key, a key's passphrase): on POSIX they find no terminal and
// fail, unless SSH_ASKPASS names a program that asks in a window; on Windows
// git has a hidden console, and ssh reading it waits until the limit
// (Timeout). A credential helper may ask in a window of its own. The call
// returns as soon as git has
// exited: a process git started that left its group and still holds a pipe
// is not waited for. Ending the tree (at the limit, or on a stop request)
// sends SIGTERM, so git can remove its lock files, and SIGKILL to what is
// left of its group once git has exited, or 90 ms later if it has not; a
// timed-out call returns within the limit and that grace. The limit counts
// from the call, so starting git counts too. A call whose watchdog thread
// cannot be made throws std::runtime_error before any git starts. git gets SIGTERM
// when the thread that called run_git ends, so it does not outlive a host
// that dies mid-call. Only absolute entries of PATH are searched, and an
// argument holding a NUL is SpawnFailed before anything starts.
//
// What a host must not do on POSIX: reap children it did not start. A host
// that ignores SIGCHLD, sets SA_NOCLDWAIT, or calls waitpid(-1) or wait()
// takes git's exit status away, and the call fails with Io(ECHILD) even
// though git succeeded. The runner then no longer signals git or its group,
// so a reaped id that the system hands out again is never reached.
GitResult run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                  std::chrono::nanoseconds time_limit, Prompts prompts = Prompts::AsEnvironment);

// The same, ended early by a stop request on `stop`: a request (before or
// during the call) ends git's tree at once and the call returns Cancelled
// within 100 ms. A request after the call has returned changes nothing.
Cancellable<GitResult> run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                               std::chrono::nanoseconds time_limit, std::stop_token stop,
                               Prompts prompts = Prompts::AsEnvironment);

// run_git on a work tree: "-C" and dir come first, as on every command of
// the library's, so no call ever sets a working directory.
Cancellable<GitResult> run_git_in(const std::filesystem::path& dir, std::initializer_list<std::string_view> args,
                                  std::chrono::nanoseconds time_limit, std::stop_token stop,
                                  Prompts prompts = Prompts::AsEnvironment);

}  // namespace qev
