#include <qev_sync/sync_loop.hpp>

#include <algorithm>
#include <random>
#include <thread>

#include "common/git_dir.hpp"
#include "common/loop_pull.hpp"
#include "common/sync.hpp"
#include "common/sync_cycle.hpp"
#include "platform/platform.hpp"
#include "platform/tree_watch.hpp"
#include "text/text.hpp"

namespace qev {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

fs::path lock_path(const GitDirs& dirs) { return dirs.git_dir / "qev-sync.lock"; }

// The holder writes its id right after it takes the lock, so an empty file
// means that moment: the id is there a little later.
std::string holder_of(const fs::path& path) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto content = platform::read_file(path);
        if (content && !content->empty()) return *content;
        std::this_thread::sleep_for(5ms);
    }
    return {};
}

// After a resume the network may need a moment: an offline check then is
// tried again this soon.
constexpr auto after_resume = 30s;
constexpr auto offline_after_resume_retry = 10s;

Time later(Time at, std::chrono::nanoseconds span) { return at + std::chrono::duration_cast<Clock::duration>(span); }

// A retry time put off by a random tenth of its distance at most: machines
// that failed in the same second would otherwise all come back in the same
// second, and meet again.
Time with_jitter(Time at, Time now) {
    if (at <= now) return at;
    thread_local std::minstd_rand random{std::random_device{}()};
    const auto delay = at - now;
    return at + Clock::duration(std::uniform_int_distribution<Clock::rep>(0, delay.count() / 10)(random));
}

}  // namespace

struct RepositoryLock::Held {
    platform::FileLock lock;
};

RepositoryLock::RepositoryLock(std::unique_ptr<Held> held) noexcept : held_(std::move(held)) {}
RepositoryLock::RepositoryLock(RepositoryLock&&) noexcept = default;
RepositoryLock& RepositoryLock::operator=(RepositoryLock&&) noexcept = default;
RepositoryLock::~RepositoryLock() = default;

std::string message(const RepositoryLockError& error, std::string_view dir) {
    if (error.error == std::errc::resource_unavailable_try_again) {
        // Written by another process, so read as text that may be anything.
        std::string pid = text::printable(text::trim(text::decode_utf8_lossy(error.holder)));
        return std::string(dir) + " is being synced by another qev-sync (pid " + (pid.empty() ? "unknown" : pid) +
               ")";
    }
    return "cannot lock " + std::string(dir) + ": " + error.error.message();
}

std::string message(const SyncLoopError& error, std::string_view dir, std::string_view branch) {
    switch (error.kind) {
        case SyncLoopError::Kind::NotAWorkTree: return std::string(dir) + " is not the top of a git work tree";
        case SyncLoopError::Kind::NoBranch:
            return std::string(dir) + " has no branch " + std::string(branch) + " (HEAD is " +
                   (error.head.empty() ? std::string("detached") : "on " + error.head) + ")";
        case SyncLoopError::Kind::Locked: return message(RepositoryLockError{error.error, error.holder}, dir);
        case SyncLoopError::Kind::Watch: return "cannot watch " + std::string(dir) + ": " + error.error.message();
    }
    return "cannot sync " + std::string(dir);
}

std::expected<RepositoryLock, RepositoryLockError> try_lock_repository(const fs::path& dir) {
    auto dirs = find_git_dirs(dir);
    if (!dirs) return RepositoryLock(nullptr);
    fs::path path = lock_path(*dirs);
    auto lock = platform::FileLock::try_acquire(path, std::to_string(platform::current_process_id()));
    if (lock) return RepositoryLock(std::make_unique<RepositoryLock::Held>(std::move(*lock)));
    RepositoryLockError failure{lock.error(), {}};
    if (failure.error == std::errc::resource_unavailable_try_again) failure.holder = holder_of(path);
    return std::unexpected(std::move(failure));
}

std::expected<std::optional<std::string>, std::error_code> repository_lock_holder(const fs::path& dir) {
    auto dirs = find_git_dirs(dir);
    if (!dirs) return std::nullopt;
    fs::path path = lock_path(*dirs);
    auto held = platform::FileLock::is_held(path);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::nullopt;
    return holder_of(path);
}

std::expected<SyncLoopEnd, SyncLoopError> run_sync_loop(std::string_view branch, const fs::path& given_dir,
                                                        const SyncLoopOptions& options,
                                                        const std::function<void(const SyncReport&)>& on_report,
                                                        std::stop_token stop) {
    check_branch_name(branch);
    // One form for every path the watch compares, whatever the caller gave.
    std::error_code error;
    const fs::path dir = fs::absolute(given_dir, error).lexically_normal();
    if (error) return std::unexpected(SyncLoopError{SyncLoopError::Kind::NotAWorkTree, {}, error});
    auto dirs = find_git_dirs(dir);
    if (!dirs) return std::unexpected(SyncLoopError{SyncLoopError::Kind::NotAWorkTree, {}, {}});
    // A branch that is neither checked out nor there at all is a typo, which
    // no cycle would ever find free. Files tell nearly always; git only
    // where refs are kept where files cannot tell.
    if (auto head = checked_out_branch(*dirs); head != branch && !ref_from_files(*dirs, "refs/heads/" + std::string(branch))) {
        auto found = run_git_in(dir, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)}, 30s, stop,
                                Prompts::Never);
        if (!found) return SyncLoopEnd::Stopped;
        if (!*found) return std::unexpected(SyncLoopError{SyncLoopError::Kind::NoBranch, {}, {}, head.value_or("")});
    }
    auto lock = try_lock_repository(dir);
    if (!lock) return std::unexpected(SyncLoopError{SyncLoopError::Kind::Locked, lock.error().holder, lock.error().error});

    // A killed run's replay or step is put right before anything else.
    const Prompts prompts = options.prompts ? Prompts::AsEnvironment : Prompts::Never;
    if (!clean_up_after_kill(dir, *dirs, branch, stop, prompts)) return SyncLoopEnd::Stopped;

    // A new commit however it was made: the branch's ref and the two places
    // refs are packed into; and whatever can make the tree busy or free it
    // (HEAD, an operation's state, git's locks).
    platform::WatchSpec spec{
        .tree = dir,
        .skip = {dir / ".git"},
        .files = {dirs->common_dir / "refs" / "heads" / platform::path_from_text(branch),
                  dirs->common_dir / "packed-refs", dirs->common_dir / "reftable"},
        .vital = {dir, dir / ".git"},
    };
    for (fs::path& entry : busy_entries(*dirs, branch)) spec.files.push_back(std::move(entry));
    // What git ignores whole is nothing to the loop: an ignored
    // node_modules/ would take a kernel watch per directory, and a build's
    // writes would wake it for a status that finds nothing. Listed once:
    // asking every cycle's status as well costs it up to twice its time,
    // for git then gives up its untracked cache. Should git fail to list
    // them, everything is watched.
    auto ignored = list_ignored_dirs(dir, stop, prompts);
    if (!ignored) return SyncLoopEnd::Stopped;
    if (*ignored) {
        for (const fs::path& left_out : **ignored) spec.skip.push_back(dir / left_out);
    }
    auto watch = platform::TreeWatch::start(spec, stop);
    if (!watch) return std::unexpected(SyncLoopError{SyncLoopError::Kind::Watch, {}, watch.error()});

    const auto burst_cap = std::max(options.burst_cap, options.quiet);
    bool cycle_now = true;
    bool remote_due = true;
    std::optional<std::string> settled_head;
    // The first and the last change of a burst not yet synced; no burst
    // while the first is Time::max().
    Time burst_first = Time::max();
    Time burst_last{};
    Time next_remote = later(Clock::now(), options.interval);
    // Time::max() while nothing is set.
    Time retry_at = Time::max();
    // While the tree is busy only its own files can end that, and they are
    // read again at each change, with no git.
    bool busy = false;
    std::optional<Time> resumed_at;
    // What the watch could not see, as last told: any change is news.
    std::optional<std::string> watch_told;

    for (;;) {
        if (cycle_now) {
            cycle_now = false;
            burst_first = Time::max();
            CycleInput input{.branch = branch,
                             .dir = dir,
                             .dirs = *dirs,
                             .options = options,
                             .settled_head = remote_due ? std::nullopt : settled_head,
                             .own_writes_done = [&watch] { watch->discard(); }};
            auto ran = run_sync_cycle(input, stop);
            if (!ran) return SyncLoopEnd::Stopped;
            Time now = Clock::now();
            SyncReport& report = ran->report;
            if (auto why = watch->incomplete(); why != watch_told) {
                report.watch = why ? *why : "the watch sees every change in " + platform::path_to_text(dir) + " again";
                watch_told = std::move(why);
            }
            on_report(report);

            // Every cycle sets the remote check afresh, whatever it ended
            // with: one that never reached the remote must not leave it due
            // at once for ever.
            remote_due = false;
            if (ran->fetched || now >= next_remote) next_remote = later(now, options.interval);
            bool settled = report.status == SyncStatus::InStep || report.status == SyncStatus::Synced ||
                           report.status == SyncStatus::Offline;
            settled_head = settled ? ran->head : std::nullopt;
            if (report.status == SyncStatus::Offline && resumed_at && now - *resumed_at < after_resume) {
                next_remote = std::min(next_remote, later(now, offline_after_resume_retry));
            }
            retry_at = Time::max();
            if (report.retry_at) retry_at = with_jitter(Time(*report.retry_at), now);
            busy = report.status == SyncStatus::Busy;
            // Someone else's change during the cycle's writes, found by git;
            // or a busy state gone already (the branch moved during the
            // pull, a lock that came and went), whose wake-up went with the
            // cycle's own writes.
            if (busy && !work_tree_busy(*dirs, branch)) {
                busy = false;
                burst_first = now;
                burst_last = now;
            }
            if (ran->changed_after) {
                burst_first = now;
                burst_last = now;
            }
        }

        Time due = std::min(next_remote, retry_at);
        if (burst_first != Time::max()) {
            due = std::min({due, later(burst_last, options.quiet), later(burst_first, burst_cap)});
        }

        platform::Wake wake = watch->wait(due);
        Time now = Clock::now();
        // git replaces HEAD by a rename, never leaving it missing; a git
        // directory without it is being deleted, and may stay behind for
        // good when a write into it beat the delete's rmdir. HEAD is among
        // the watched files, so its removal wakes the loop.
        if (wake != platform::Wake::Stopped && !entry_exists(dirs->git_dir / "HEAD")) return SyncLoopEnd::Gone;
        switch (wake) {
            case platform::Wake::Stopped: return SyncLoopEnd::Stopped;
            case platform::Wake::Gone: return SyncLoopEnd::Gone;
            case platform::Wake::Changed:
                if (busy) {
                    // Freed: the lock is gone or the operation over.
                    if (!work_tree_busy(*dirs, branch)) cycle_now = true;
                    break;
                }
                if (burst_first == Time::max()) burst_first = now;
                burst_last = now;
                break;
            case platform::Wake::Resumed:
                resumed_at = now;
                remote_due = true;
                cycle_now = true;
                break;
            case platform::Wake::Due: break;
        }
        if (burst_first != Time::max() &&
            (now >= later(burst_last, options.quiet) || now >= later(burst_first, burst_cap))) {
            cycle_now = true;
        }
        if (now >= next_remote || now >= retry_at) {
            remote_due = true;
            cycle_now = true;
        }
    }
}

}  // namespace qev
