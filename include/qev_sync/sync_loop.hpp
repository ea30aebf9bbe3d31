// When to sync: a loop that keeps a work tree in step with its remote
// "origin" for as long as it runs, woken only by a change in the tree, a new
// commit, the remote check's interval, the record's retry time or a stop;
// and the lock that keeps two syncs off one repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <qev_sync/report.hpp>

namespace qev {

// ---- One instance per repository ------------------------------------------------

// Why the lock was not taken: std::errc::resource_unavailable_try_again
// when another process holds it, with that process's id as it wrote it
// (empty when it could not be read); else the error of the lock file.
struct RepositoryLockError {
    std::error_code error;
    std::string holder;
};

// For people, as qev-sync prints it after "qev-sync: ", with `dir` as the
// caller names the directory: "DIR is being synced by another qev-sync (pid
// 1234)", or "cannot lock DIR: " and the error's message.
std::string message(const RepositoryLockError& error, std::string_view dir);

// Held for as long as the object lives; an OS lock, so a process that dies
// leaves nothing stale behind.
class RepositoryLock {
public:
    RepositoryLock(RepositoryLock&&) noexcept;
    RepositoryLock& operator=(RepositoryLock&&) noexcept;
    ~RepositoryLock();

    // Whether a lock is held at all: a directory with no git directory of its
    // own gets none, and git reports what is wrong with it.
    bool held() const { return held_ != nullptr; }

private:
    struct Held;
    friend std::expected<RepositoryLock, RepositoryLockError> try_lock_repository(const std::filesystem::path&);
    explicit RepositoryLock(std::unique_ptr<Held> held) noexcept;
    std::unique_ptr<Held> held_;
};

// Takes the lock of the work tree `dir` without waiting: a file in the work
// tree's own git directory (linked work trees have their own), holding this
// process's id. The git directory is found from files, without git.
//
// run_sync_loop holds it for its whole run, and qev-sync's push, pull, sync,
// recover and watch take it. An embedder that calls push_branch,
// pull_branch or sync_branch itself takes it around those calls, so they
// never run at the same time as a loop or a command on the same work tree.
//
// The lock is the process's as much as the thread's: a second try from the
// same process while the first is held is refused like another process's,
// with this process's own id as the holder. Never blocks beyond reading the
// holder's id (up to 0.1 s while the holder is still writing it); throws
// nothing but std::bad_alloc.
std::expected<RepositoryLock, RepositoryLockError> try_lock_repository(const std::filesystem::path& dir);

// Who holds the lock of the work tree `dir`, asked without taking it where
// the system can tell (Linux lists every lock), so that a qev-sync starting
// meanwhile is not turned away; elsewhere (Windows) a shared lock is taken
// for an instant, and a try_lock_repository in that very instant is
// refused. Nothing while nobody holds it, or when `dir` has no git
// directory; else the holder's process id as it wrote it (empty when that
// could not be read). A qev-sync watch holds it for its whole run. Never
// blocks beyond reading the holder's id, as try_lock_repository; throws
// nothing but std::bad_alloc.
std::expected<std::optional<std::string>, std::error_code> repository_lock_holder(const std::filesystem::path& dir);

// ---- The loop -----------------------------------------------------------------------

struct SyncLoopOptions {
    // How often the remote is checked when nothing else happens.
    std::chrono::nanoseconds interval = std::chrono::seconds(300);
    // How long the tree must stay quiet after a change before a cycle runs...
    std::chrono::nanoseconds quiet = std::chrono::seconds(2);
    // ...but a cycle runs at the latest this long after the first change of a
    // burst (or after the quiet period, if that is longer).
    std::chrono::nanoseconds burst_cap = std::chrono::seconds(30);
    // How long each git step of a cycle may take before it is ended and the
    // cycle fails with reason "timeout": a slow remote needs more.
    std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
    // Whether local changes are committed (git add -A) rather than left
    // alone, and the commit's message.
    bool commit = false;
    std::string message = "Local changes, committed by qev-sync";
    // File-name patterns ("*", "?", "[a-p]"; matched against a file's name
    // in any directory) whose new files the commit leaves out, beside the
    // editors' working files it always leaves out (editor_file_patterns in
    // <qev_sync/editor_files.hpp>). A file git already tracks is committed
    // whatever its name.
    std::vector<std::string> leave_out{};
    // Whether git may ask a person for credentials or a key's passphrase, as
    // the environment allows. Off, every git of the loop's runs with no
    // prompt at all (see Prompts::Never): a loop runs unattended, and a
    // desktop session's askpass program would otherwise hold each cycle
    // until its time limit. A remote that wants credentials then fails at
    // once, and the report's detail says so.
    bool prompts = false;
};

enum class SyncLoopEnd {
    Stopped,  // the stop was requested
    Gone,     // the work tree or its .git was removed or moved, or .git lost its HEAD (being deleted)
};

struct SyncLoopError {
    enum class Kind {
        NotAWorkTree,  // `dir` has no .git of its own
        NoBranch,      // BRANCH is neither checked out nor a branch of `dir`: `head` is where HEAD is
        Locked,        // another process holds the repository's lock: `holder`
        Watch,         // the tree could not be watched: `error`
    };
    Kind kind;
    std::string holder;
    std::error_code error;
    // For NoBranch: the branch HEAD is on; empty when it is detached.
    std::string head{};
};

// For people, as qev-sync prints it after "qev-sync: ": "DIR is not the top
// of a git work tree", "DIR has no branch BRANCH (HEAD is on main)", the
// lock's message, "cannot watch DIR: " and the error's message.
std::string message(const SyncLoopError& error, std::string_view dir, std::string_view branch);

// Runs sync cycles in `dir` until `stop` is requested or the tree goes away,
// whatever the remote does: a missing remote is reported and looked at
// again at the interval, since a lapsed token reads as one on common hosts
// and a person may create the repository later. Holds the repository's lock
// throughout. A stop ends the running git at once; a stopped step records
// nothing.
//
// Blocks the calling thread for the whole run, and runs the loop on it:
// between cycles it sleeps in one wait on the tree's changes, the next due
// time and `stop`. Request the stop from another thread (or from
// `on_report`) to end it; it returns within about 0.1 s of the request.
//
// Every cycle's report goes to `on_report`, on the calling thread, between
// cycles; nothing is printed. While it runs no cycle does, so it should
// return soon. It may request the stop on `stop`. An exception from it ends
// the loop: the running state is cleaned up as on a stop, the lock is
// released, and the exception reaches the caller.
//
// Threads: one loop per repository (the lock refuses a second, from this
// process too); loops on different repositories may run at the same time on
// threads of their own. The record is shared by every loop of the same
// home directory, and its updates are serialised by its lock.
//
// A cycle: the retry time ("waiting", no git at all); the work tree must be
// free ("busy", read from files: the user's rebase, merge, cherry-pick,
// revert or am, another branch, a lock of git's); local changes
// ("uncommitted" without the commit option, after one git status and
// nothing else); fetch and compare; pull when behind, push when ahead. With
// nothing to do a cycle runs three git processes, and a change in the tree
// that leaves it clean with HEAD where it was runs one. The start runs one
// more, a git status that lists the directories git ignores whole, which
// the watch leaves out for the whole run.
//
// The pull never runs in the user's work tree, unlike pull_branch: the
// local commits are replayed onto the remote's in a work tree of the loop's
// own inside the git directory, and the user's files and branch then move
// forward in one guarded step that writes nothing when a file it would
// write was changed meanwhile, and moves the branch only from where the
// cycle found it. No abort, reset, stash or forced checkout of the loop's
// ever touches the user's tree, and a save made during a pull is kept as
// saved. A pull runs, beyond the three: one git to name the remote's
// commit, two for the step; with local commits to replay, one replay and
// one listing in the loop's own tree, one merge of the two ends to name
// what the local side overwrote (one more when it did), and the first time
// three to make that tree.
//
// A push the remote refuses because another machine pushed first is no
// failure: the cycle fetches, replays and pushes again, up to three pushes
// with a random pause of up to a second before each further one; only a
// push that still fails is recorded. The retry time of a failure is waited
// for with a random tenth of its delay added, so machines that failed
// together do not meet again; the record keeps the exact time.
//
// Throws std::invalid_argument, before anything starts, for a branch name
// that check_branch_name refuses; std::runtime_error for a home directory
// that cannot be found or created (home_dir), and when a thread the watch or
// a git step needs cannot be started; std::bad_alloc. Anything else ends as
// a SyncLoopError or a report.
std::expected<SyncLoopEnd, SyncLoopError> run_sync_loop(std::string_view branch, const std::filesystem::path& dir,
                                                        const SyncLoopOptions& options,
                                                        const std::function<void(const SyncReport&)>& on_report,
                                                        std::stop_token stop);

}  // namespace qev
