// Keeping a working directory in step with its remote "origin", and the
// bookkeeping of how that went.
//
// push_branch, pull_branch, sync_branch, recover_interrupted_rebase and
// home_inside_work_tree block the calling thread while their git steps run,
// each step within its time limit. They may run on several threads at once
// for different work trees; for one work tree, take its lock
// (try_lock_repository in <qev_sync/sync_loop.hpp>) around them. Their
// outcomes are recorded in the home directory's settings.json
// (<qev_sync/settings.hpp>), whose lock serialises every writer. git's
// failures are values; what they throw is said at each, and every call may
// throw std::bad_alloc and, for a watchdog thread that cannot be made,
// std::runtime_error (see run_git). The text checks below neither block nor
// throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <qev_sync/git.hpp>

namespace qev {

// ---- What the record is told ----------------------------------------------------

// The delay before the next attempt after `index` + 1 failures in a row:
// 1 min, 5 min, 15 min, 1 h, 6 h, then 24 h.
std::chrono::seconds backoff_delay(std::uint32_t index);
// Whether git's standard error says the remote repository does not exist:
// git's own words for it ("repository '...' not found" over HTTP, "does not
// appear to be a git repository" over ssh and for a path, "access denied or
// repository not exported" from git daemon), a host's "Repository not
// found" or "remote: Repository", or the HTTP status 404 standing on its
// own. A "404" within a longer run of letters or digits (a commit id, a
// number) counts not, nor one within a URL or a path: a word of its own
// apart from brackets, quotes and trailing punctuation, outside the quoted
// names git writes ('...') and outside the "To <remote>" line of a push.
bool is_remote_not_found(std::string_view text);
// Whether git's standard error says the remote wants credentials that it
// did not get: git's prompt that could not be asked ("could not read
// Username", "terminal prompts disabled"), credentials refused
// ("Authentication failed"), ssh's "Permission denied (publickey)", or Git
// Credential Manager's "Cannot prompt because user interactivity has been
// disabled". Hosts answer a request without credentials for a private
// repository as for a missing one, so a text may say both.
bool needs_credentials(std::string_view text);
// How the record names a failure: "timeout", "spawn-failed", "io: ...",
// "nonzero: " and git's standard error trimmed.
std::string failure_reason(const GitError& error);

// ---- Rebase repair -----------------------------------------------------------

bool recover_interrupted_rebase(const std::filesystem::path& dir);
// The same, ended early by a stop request (see run_git); a cancelled abort is
// not counted. git asks for nothing when `prompts` is Prompts::Never (see
// Prompts: in a partial clone even a local command may reach the remote).
// The abort is ended after `time_limit`.
Cancellable<bool> recover_interrupted_rebase(const std::filesystem::path& dir, std::stop_token stop,
                                             Prompts prompts = Prompts::AsEnvironment,
                                             std::chrono::nanoseconds time_limit = std::chrono::seconds(5));
bool linked_rebase_in_progress(const std::filesystem::path& dir);

// ---- Push and pull -----------------------------------------------------------

// Throws std::invalid_argument for a branch name that git's own rules refuse
// (`git check-ref-format --branch`), and for one that begins with "+" or is
// "@", which git would read on its command line as a forced update or as
// the current commit. push_branch and pull_branch check with it before any
// git starts; the home directory's stop (std::runtime_error, see home_dir)
// also comes before any git starts.
void check_branch_name(std::string_view branch);

// pull_branch is the pull a person asks for: it stashes, fetches and
// rebases in the work tree itself, so a file saved while the rebase runs
// can stop it, and the repair at the next pull aborts what it left. The
// sync loop (run_sync_loop) never pulls this way: it replays local commits
// in a work tree of its own and moves the user's files only where nothing
// was changed meanwhile (see run_sync_loop).
//
// pull_branch rebases whatever HEAD is on onto origin/BRANCH: with another
// branch checked out, that branch is rebased. sync_branch checks HEAD
// first; callers of pull_branch that must not rebase another branch check
// it themselves.
//
// pull_branch puts everything git does not ignore aside in git's stash,
// whatever it is: a home directory (home_dir) inside dir's work tree that
// git does not ignore goes with it, settings.json included, and the
// recording then starts a new one. Callers that take the directory from
// users check it first with home_inside_work_tree.
std::expected<void, GitError> push_branch(std::string_view branch, const std::filesystem::path& dir);
std::expected<void, GitError> pull_branch(std::string_view branch, const std::filesystem::path& dir);

// What a pull does with a failed fetch whose standard error says the remote
// repository is missing (is_remote_not_found): return it, unrecorded, as
// every failed fetch; or first record it as a push's is recorded (state
// "failing", reason "remote-404"), for a caller that syncs again and again
// and must see the remote gone. The rebase's outcome is recorded either way.
enum class MissingRemoteOnFetch { Returned, Recorded };

// The same, ended early by a stop request on `stop` (see run_git). A
// cancelled push or pull records nothing: no failure, no retry time, no
// recovered abort. Every git they run gets `prompts` (see Prompts).
Cancellable<std::expected<void, GitError>> push_branch(std::string_view branch, const std::filesystem::path& dir,
                                                       std::stop_token stop,
                                                       Prompts prompts = Prompts::AsEnvironment);
Cancellable<std::expected<void, GitError>> pull_branch(
    std::string_view branch, const std::filesystem::path& dir, std::stop_token stop,
    MissingRemoteOnFetch missing_remote = MissingRemoteOnFetch::Returned, Prompts prompts = Prompts::AsEnvironment);

// How push_branch and pull_branch run their git steps.
struct BranchOptions {
    // The limit of each git step; the abort of a rebase an earlier run left
    // half done keeps its own 5 s.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
    Prompts prompts = Prompts::AsEnvironment;
    // pull_branch only.
    MissingRemoteOnFetch missing_remote = MissingRemoteOnFetch::Returned;
};

// A failed step: the git command that failed ("git push", "git fetch",
// "git rebase"; static text) and how.
struct StepError {
    std::string_view step;
    GitError error;
};

// The same as above, with the step that failed named, so a caller can say
// which one took too long.
Cancellable<std::expected<void, StepError>> push_branch(std::string_view branch, const std::filesystem::path& dir,
                                                        std::stop_token stop, const BranchOptions& options);
Cancellable<std::expected<void, StepError>> pull_branch(std::string_view branch, const std::filesystem::path& dir,
                                                        std::stop_token stop, const BranchOptions& options);

// ---- A sync as qev-sync sync does it ---------------------------------------------

// Why sync_branch did not sync.
struct SyncError {
    enum class Kind {
        Waiting,      // the record's retry time, `retry_at`, has not come; no git ran
        OtherBranch,  // `head` is checked out, not BRANCH (empty: HEAD is detached); no git ran
        Failed,       // a step of the pull or the push failed: `failure`, recorded as they record it
    };
    Kind kind;
    std::optional<std::chrono::sys_seconds> retry_at{};
    std::string head{};
    std::optional<StepError> failure{};
};

// Whether sync_branch waits for the record's retry time.
enum class RetryTime { Respected, Ignored };

// pull_branch, then push_branch, each with `options` (so a missing remote is
// recorded only when options.missing_remote says so), after two checks that
// start no git, in this order: that BRANCH is what HEAD is on, read from the
// git directory's files; and the record's retry time, unless `retry_time`
// is Ignored (an unreadable one is not waited for). Throws what push_branch throws,
// before any git starts. Blocks for as long as its git steps run, each
// within options.time_limit; a stop request on `stop` ends the running git
// and gives Cancelled, with nothing recorded.
Cancellable<std::expected<void, SyncError>> sync_branch(std::string_view branch, const std::filesystem::path& dir,
                                                       std::stop_token stop, const BranchOptions& options = {},
                                                       RetryTime retry_time = RetryTime::Respected);

// ---- The home directory and the work tree ------------------------------------

// The home directory (home_dir, with its stops) when it lies inside the work
// tree of dir and git does not ignore it there, so that a pull would stash
// settings.json away and a commit of everything would take it; nothing
// otherwise, and nothing when git cannot tell (dir is in no work tree, git
// cannot run), as then it cannot touch the home either. Asks git, each step
// within 30 s, unless no work tree could hold the home; a stop request on
// `stop` gives Cancelled.
Cancellable<std::optional<std::filesystem::path>> home_inside_work_tree(const std::filesystem::path& dir,
                                                                        std::stop_token stop);

}  // namespace qev
