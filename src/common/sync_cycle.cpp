#include "common/sync_cycle.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <qev_sync/editor_files.hpp>
#include "common/loop_pull.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include <qev_sync/timestamp.hpp>
#include "platform/platform.hpp"
#include "platform/stop_relay.hpp"
#include "text/text.hpp"

namespace qev {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Outside a cycle, as for push and pull: a step that takes longer has hung.
constexpr auto step_time_limit = 30s;

struct TreeState {
    std::string head;  // "(initial)" before the first commit
    bool changed = false;
    // Tracked files with changes whose names are left out of `git add -A`:
    // they stay tracked, so they are added by name.
    std::vector<std::string> tracked_left_out;
};

// The path of a porcelain v2 entry: after `fields` space-separated fields,
// as a path may hold spaces.
std::string_view path_after(std::string_view entry, int fields) {
    for (int i = 0; i < fields; ++i) {
        std::size_t space = entry.find(' ');
        if (space == std::string_view::npos) return {};
        entry.remove_prefix(space + 1);
    }
    return entry;
}

// `git status --porcelain=v2 --branch -z`: headers start with "#"; a
// change is any other entry, but for a new file whose name is left out (an
// editor's swap file), which is nothing to sync.
TreeState parse_status(std::string_view porcelain, std::span<const std::string> left_out) {
    TreeState state;
    constexpr std::string_view oid = "# branch.oid ";
    bool rename_source = false;
    while (!porcelain.empty()) {
        std::size_t end = porcelain.find('\0');
        std::string_view entry = porcelain.substr(0, end);
        porcelain = end == std::string_view::npos ? std::string_view{} : porcelain.substr(end + 1);
        // A rename's entry is followed by its source path, which is any name.
        if (std::exchange(rename_source, false)) continue;
        if (entry.starts_with(oid)) {
            state.head = std::string(entry.substr(oid.size()));
            continue;
        }
        if (entry.empty() || entry.starts_with('#')) continue;
        if (entry.starts_with("? ")) {
            if (!leaves_out(left_out, entry.substr(2))) state.changed = true;
            continue;
        }
        state.changed = true;
        rename_source = entry.starts_with("2 ");
        std::string_view path = path_after(entry, entry.starts_with("1 ") ? 8 : entry.starts_with("2 ") ? 9 : 10);
        if (!path.empty() && leaves_out(left_out, path)) state.tracked_left_out.emplace_back(path);
    }
    return state;
}

// A push the remote refused because its branch moved since the fetch:
// another machine pushed first, or was pushing at that moment.
bool push_lost_race(std::string_view stderr_) {
    for (std::string_view said : {"(fetch first)", "(non-fast-forward)", "cannot lock ref"}) {
        if (stderr_.find(said) != std::string_view::npos) return true;
    }
    return false;
}

constexpr std::string_view credentials_needed =
    "the remote asks for credentials, and the loop asks nobody: store them with a credential helper or an ssh agent";

// Pushes tried in one cycle when the remote keeps moving.
constexpr int push_rounds = 3;

std::chrono::milliseconds random_pause() {
    thread_local std::minstd_rand random{std::random_device{}()};
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random));
}

// Sleeps for `span` unless `stop` is requested first; whether it slept it
// out.
bool pause(std::chrono::nanoseconds span, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false;
    platform::StopRelay relay(stop, [&] {
        std::lock_guard lock(mutex);
        stopped = true;
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    woken.wait_for(lock, span, [&] { return stopped; });
    return !stopped;
}

std::uint64_t count_at(std::string_view text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find_first_of(" \t", start) + 1;
    std::uint64_t value = 0;
    (void)std::from_chars(text.data() + start, text.data() + text.size(), value);
    return value;
}

class Cycle {
public:
    Cycle(const CycleInput& input, std::stop_token stop) : in_(input), stop_(std::move(stop)) {
        result_.report.branch = std::string(input.branch);
        prompts_ = input.options.prompts ? Prompts::AsEnvironment : Prompts::Never;
        left_out_.assign(editor_file_patterns().begin(), editor_file_patterns().end());
        left_out_.insert(left_out_.end(), input.options.leave_out.begin(), input.options.leave_out.end());
    }

    Cancellable<CycleResult> run();

private:
    CycleResult& finish(SyncStatus status) {
        result_.report.status = status;
        result_.report.at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return result_;
    }
    CycleResult& failed(SyncStatus status, const GitError& error) {
        result_.report.reason = failure_reason(error);
        result_.report.retry_at = recorded_retry_at(load_sync_settings());
        return finish(status);
    }
    // Every git step of the cycle within the loop's limit.
    Cancellable<GitResult> git_in(const fs::path& dir, std::initializer_list<std::string_view> args,
                                  std::stop_token stop, Prompts prompts) const {
        return run_git_in(dir, args, in_.options.time_limit, std::move(stop), prompts);
    }
    Cancellable<std::optional<TreeState>> status();
    struct Pulled {
        std::string head;
        std::uint64_t to_push = 0;
    };
    // Where the branch is after the pull, and what is left to push; nothing
    // when the cycle ends there, with result_ as its end.
    Cancellable<std::optional<Pulled>> pull(const std::string& old_head, std::uint64_t behind, std::uint64_t ahead);
    Cancellable<GitResult> add_changes(const std::vector<std::string>& tracked_left_out);
    enum class Round { Done, Ended, LostRace };
    Cancellable<Round> sync_with_remote(std::string& old_head, bool& remote_has_branch);
    void own_writes_done() {
        if (in_.own_writes_done) in_.own_writes_done();
        wrote_ = true;
    }

    const CycleInput& in_;
    std::stop_token stop_;
    CycleResult result_;
    bool wrote_ = false;
    std::optional<GitError> lost_push_;
    // File-name patterns that `git add -A` leaves out when they are new.
    std::vector<std::string> left_out_;
    Prompts prompts_ = Prompts::Never;
};

Cancellable<std::optional<TreeState>> Cycle::status() {
    // Without the optional index lock: a user's git running at the same
    // moment must never trip over the loop's. Every untracked file by name,
    // not a new directory as a whole: a new folder that holds only an
    // editor's swap file holds nothing to sync.
    auto ran = git_in(in_.dir,
                      {"--no-optional-locks", "status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                      stop_, prompts_);
    if (!ran) return std::unexpected(Cancelled{});
    if (!*ran) {
        result_.report.reason = failure_reason(ran->error());
        result_.report.detail = "git status failed";
        return std::nullopt;
    }
    TreeState state = parse_status(**ran, left_out_);
    result_.head = state.head;
    return state;
}

// Everything, as `git add -A` takes it, but new files whose names are left
// out; tracked ones under such names are added by name, as they were
// meant to be tracked.
Cancellable<GitResult> Cycle::add_changes(const std::vector<std::string>& tracked_left_out) {
    std::vector<std::string> args{"-C", platform::path_to_text(in_.dir), "add", "-A", "--", "."};
    for (const std::string& pattern : left_out_) args.push_back(":(exclude,glob)**/" + pattern);
    auto added = run_git(args, std::nullopt, in_.options.time_limit, stop_, prompts_);
    if (!added || !*added || tracked_left_out.empty()) return added;
    args = {"-C", platform::path_to_text(in_.dir), "add", "-u", "--"};
    for (const std::string& path : tracked_left_out) args.push_back(":(literal)" + path);
    return run_git(args, std::nullopt, in_.options.time_limit, stop_, prompts_);
}

// The loop's pull: replayed away from the user's files, then one guarded
// step (see loop_pull.hpp). Its replay is recorded as a rebase's would be;
// what stood in its way is reported and not recorded.
Cancellable<std::optional<Cycle::Pulled>> Cycle::pull(const std::string& old_head, std::uint64_t behind,
                                                      std::uint64_t ahead) {
    auto remote = git_in(in_.dir, {"rev-parse", "--verify", "origin/" + std::string(in_.branch) + "^{commit}"}, stop_, prompts_);
    if (!remote) return std::unexpected(Cancelled{});
    if (!*remote) {
        failed(SyncStatus::Failed, remote->error());
        return std::nullopt;
    }
    LoopPullInput input{.branch = in_.branch,
                        .dir = in_.dir,
                        .dirs = in_.dirs,
                        .old_head = old_head,
                        .remote_head = **remote,
                        .replay = ahead > 0,
                        .time_limit = in_.options.time_limit,
                        .prompts = prompts_};
    auto pulled = loop_pull(input, stop_);
    if (!pulled) return std::unexpected(Cancelled{});
    if (pulled->wrote) own_writes_done();
    result_.report.detail = pulled->detail;
    using Outcome = LoopPullResult::Outcome;
    switch (pulled->outcome) {
        case Outcome::Moved: break;
        case Outcome::Conflict:
            // Aborted in the loop's own tree, and counted as the abort of a
            // rebase left stopped always was.
            record_recovered_abort();
            [[fallthrough]];
        case Outcome::Failed:
            record_sync_outcome(GitResult(std::unexpect, *pulled->error));
            failed(pulled->outcome == Outcome::Conflict ? SyncStatus::Conflict : SyncStatus::Failed, *pulled->error);
            return std::nullopt;
        case Outcome::Busy: finish(SyncStatus::Busy); return std::nullopt;
        case Outcome::Changed: finish(SyncStatus::Uncommitted); return std::nullopt;
    }
    record_sync_outcome(GitResult(std::string{}));
    result_.report.pulled += behind;
    for (const OverwrittenFile& file : pulled->overwritten) {
        result_.report.overwritten.push_back(file.file);
        std::string said = "the remote's change to " + file.file +
                           (file.remote_commit.empty() ? "" : " in " + file.remote_commit) +
                           " was replaced by the local one";
        result_.report.detail = result_.report.detail ? *result_.report.detail + "; " + said : said;
    }
    return Pulled{pulled->new_head, pulled->to_push};
}

Cancellable<CycleResult> Cycle::run() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    // 1. The retry time: nothing at all runs before it.
    if (auto retry = recorded_retry_at(load_sync_settings()); retry && *retry > now) {
        result_.report.retry_at = retry;
        return finish(SyncStatus::Waiting);
    }

    // 2. The work tree must be the loop's to touch.
    if (auto busy = work_tree_busy(in_.dirs, in_.branch)) {
        result_.report.detail = std::move(*busy);
        return finish(SyncStatus::Busy);
    }

    // 3. Local changes.
    auto tree = status();
    if (!tree) return std::unexpected(Cancelled{});
    if (!*tree) return finish(SyncStatus::Failed);
    std::string old_head = (*tree)->head;
    if ((*tree)->changed) {
        if (!in_.options.commit) return finish(SyncStatus::Uncommitted);
        auto added = add_changes((*tree)->tracked_left_out);
        if (added && *added) {
            auto committed = git_in(in_.dir, {"commit", "-q", "-m", in_.options.message}, stop_, prompts_);
            own_writes_done();
            if (!committed) return std::unexpected(Cancelled{});
            if (!*committed) return failed(SyncStatus::Failed, committed->error());
            result_.report.committed = true;
        } else {
            own_writes_done();
            if (!added) return std::unexpected(Cancelled{});
            return failed(SyncStatus::Failed, added->error());
        }
        auto head = git_in(in_.dir, {"rev-parse", "--verify", "HEAD"}, stop_, prompts_);
        if (!head) return std::unexpected(Cancelled{});
        if (!*head) return failed(SyncStatus::Failed, head->error());
        old_head = std::move(**head);
    } else if (old_head == "(initial)") {
        // A clone with no commit yet has nothing to fetch against.
        result_.report.detail = "nothing to sync yet: " + std::string(in_.branch) + " has no commit";
        return finish(SyncStatus::InStep);
    } else if (in_.settled_head && *in_.settled_head == (*tree)->head) {
        // Nothing new here, and the remote is checked at its interval.
        return finish(SyncStatus::InStep);
    }

    // 4-6. Fetch, compare, pull when behind, push when ahead. A push the
    // remote refused because it moved meanwhile (another machine won the
    // race) is no failure: the cycle goes round again, after a random pause
    // so that machines that met do not meet again.
    bool remote_has_branch = true;
    for (int round = 1;; ++round) {
        auto ended = sync_with_remote(old_head, remote_has_branch);
        if (!ended) return std::unexpected(Cancelled{});
        if (*ended == Round::Ended) return result_;
        if (*ended == Round::Done) break;
        if (round == push_rounds) {
            record_sync_outcome(GitResult(std::unexpect, *lost_push_));
            return failed(SyncStatus::Failed, *lost_push_);
        }
        if (!pause(random_pause(), stop_)) return std::unexpected(Cancelled{});
    }

    // 7. What the cycle's own writes left: git, not the dropped events, says
    // whether someone else changed the tree meanwhile. A stop here ends only
    // this look: what was pushed is done, and is reported.
    if (wrote_) {
        auto after = status();
        if (after && *after) result_.changed_after = (*after)->changed;
    }
    bool moved = result_.report.pulled > 0 || result_.report.pushed > 0 || !remote_has_branch ||
                 result_.report.committed;
    return finish(moved ? SyncStatus::Synced : SyncStatus::InStep);
}

// One round with the remote. Ended: result_ is the cycle's end. Done: in
// step, or pushed. LostRace: the push was refused for a remote that moved,
// kept in lost_push_.
Cancellable<Cycle::Round> Cycle::sync_with_remote(std::string& old_head, bool& remote_has_branch) {
    result_.fetched = true;
    auto fetched = git_in(in_.dir, {"fetch", "origin", in_.branch}, stop_, prompts_);
    if (!fetched) return std::unexpected(Cancelled{});
    remote_has_branch = true;
    if (!*fetched) {
        const GitError& error = fetched->error();
        const auto* nonzero = std::get_if<git_error::Nonzero>(&error);
        if (nonzero && nonzero->stderr_.find("couldn't find remote ref") != std::string::npos) {
            // The push creates it.
            remote_has_branch = false;
        } else {
            result_.report.reason = failure_reason(error);
            if (nonzero && needs_credentials(nonzero->stderr_)) result_.report.detail = std::string(credentials_needed);
            // Some hosts answer a lapsed token as if the repository were not
            // there: it is missing, and the detail tells what may be why.
            if (nonzero && is_remote_not_found(nonzero->stderr_)) {
                record_sync_outcome(*fetched);
                finish(SyncStatus::RemoteMissing);
            } else {
                finish(SyncStatus::Offline);
            }
            return Round::Ended;
        }
    }
    std::string target = "origin/" + std::string(in_.branch);
    // Counted from the commit the status saw, which is the one the pull
    // moves from: a commit made meanwhile is the next cycle's.
    auto compared = remote_has_branch
                        ? git_in(in_.dir, {"rev-list", "--left-right", "--count", old_head + "..." + target}, stop_, prompts_)
                        : git_in(in_.dir, {"rev-list", "--count", old_head, "--not", "--remotes=origin"}, stop_, prompts_);
    if (!compared) return std::unexpected(Cancelled{});
    if (!*compared) {
        failed(SyncStatus::Failed, compared->error());
        return Round::Ended;
    }
    std::uint64_t ahead = count_at(**compared, 0);
    std::uint64_t behind = remote_has_branch ? count_at(**compared, 1) : 0;

    // Behind: pull. The commits to push are then those the replay kept.
    if (behind > 0) {
        auto pulled = pull(old_head, behind, ahead);
        if (!pulled) return std::unexpected(Cancelled{});
        if (!*pulled) return Round::Ended;
        old_head = (*pulled)->head;
        ahead = (*pulled)->to_push;
    }

    // Ahead: push. A branch the remote lacks is pushed whatever the count.
    if (ahead == 0 && remote_has_branch) return Round::Done;
    // Recorded here rather than by push_branch: a push that lost a race and
    // is tried again is not a failure.
    auto pushed = git_in(in_.dir, {"push", "origin", in_.branch}, stop_, prompts_);
    if (!pushed) return std::unexpected(Cancelled{});
    if (*pushed) {
        record_sync_outcome(*pushed);
        result_.report.pushed = ahead;
        return Round::Done;
    }
    const auto* nonzero = std::get_if<git_error::Nonzero>(&pushed->error());
    if (nonzero && push_lost_race(nonzero->stderr_)) {
        lost_push_ = pushed->error();
        return Round::LostRace;
    }
    record_sync_outcome(*pushed);
    if (nonzero && needs_credentials(nonzero->stderr_)) result_.report.detail = std::string(credentials_needed);
    if (nonzero && is_remote_not_found(nonzero->stderr_)) {
        result_.report.reason = failure_reason(pushed->error());
        finish(SyncStatus::RemoteMissing);
        return Round::Ended;
    }
    failed(SyncStatus::Failed, pushed->error());
    return Round::Ended;
}

}  // namespace

Cancellable<std::optional<std::vector<fs::path>>> list_ignored_dirs(const fs::path& dir, std::stop_token stop,
                                                                  Prompts prompts) {
    // "matching" names a directory only when a pattern matches it; the
    // traditional form also names one whose files all happen to be ignored.
    // It refuses to run with untracked files off (status.showUntrackedFiles
    // =no), which only says what a person wants to see. Read as bytes: the
    // watch compares names byte for byte, and a name that is not UTF-8
    // decoded with replacements would match nothing there.
    auto ran = run_git_bytes_in(dir,
                                {"--no-optional-locks", "status", "--porcelain=v2", "-z", "--ignored=matching",
                                 "--untracked-files=normal"},
                                step_time_limit, std::move(stop), prompts);
    if (!ran) return std::unexpected(Cancelled{});
    if (!*ran) return std::nullopt;
    std::vector<fs::path> dirs;
    std::string_view porcelain = **ran;
    bool rename_source = false;
    while (!porcelain.empty()) {
        std::size_t end = porcelain.find('\0');
        std::string_view entry = porcelain.substr(0, end);
        porcelain = end == std::string_view::npos ? std::string_view{} : porcelain.substr(end + 1);
        // A rename's entry is followed by its source path, which is any name.
        if (std::exchange(rename_source, false)) continue;
        rename_source = entry.starts_with("2 ");
        if (entry.size() > 3 && entry.starts_with("! ") && entry.ends_with('/')) {
            dirs.push_back(platform::path_from_text(entry.substr(2, entry.size() - 3)));
        }
    }
    return dirs;
}

Cancellable<CycleResult> run_sync_cycle(const CycleInput& input, std::stop_token stop) {
    return Cycle(input, std::move(stop)).run();
}

}  // namespace qev
