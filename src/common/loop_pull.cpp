#include "common/loop_pull.hpp"

#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/sync.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace qev {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = LoopPullResult::Outcome;

// As for the repair of a rebase: an abort that takes longer has hung.
constexpr auto abort_time_limit = 5s;

constexpr std::string_view lock_reason = "qev-sync: the sync loop replays local commits here; it removes nothing of yours";
constexpr std::string_view reflog_message = "qev-sync: pull";

fs::path own_dir(const GitDirs& dirs) { return own_files_dir(dirs); }

// Written before the step and removed after it: "OLD NEW", the step's two
// commits, for the start after a kill between its two writes.
fs::path step_journal(const GitDirs& dirs) { return own_dir(dirs) / "moving"; }

std::string branch_ref(std::string_view branch) { return "refs/heads/" + std::string(branch); }

// git in the loop's own work tree: sparse with no pattern, so a checkout
// there writes no file but a conflict's; none of the user's hooks runs for
// the loop's replay (a post-checkout hook that builds, say); and a replay
// never moves the user's other branches along (rebase.updateRefs).
Cancellable<GitResult> in_replay_tree(const GitDirs& dirs, std::initializer_list<std::string_view> args,
                                      std::chrono::nanoseconds time_limit, std::stop_token stop, Prompts prompts) {
    const std::string no_hooks = "core.hooksPath=" + platform::path_to_text(own_dir(dirs) / "no-hooks");
    std::vector<std::string> command{"-C",
                                     platform::path_to_text(replay_tree(dirs)),
                                     "-c",
                                     "core.sparseCheckout=true",
                                     "-c",
                                     "core.sparseCheckoutCone=false",
                                     "-c",
                                     no_hooks,
                                     "-c",
                                     "rebase.updateRefs=false"};
    command.insert(command.end(), args.begin(), args.end());
    return run_git(command, std::nullopt, time_limit, std::move(stop), prompts);
}

// The replay tree's own git directory, when it is there and sound.
std::optional<GitDirs> replay_dirs(const GitDirs& dirs) { return find_git_dirs(replay_tree(dirs)); }

// Not cut short by a stop: a stop must not leave the replay half done
// either. Its own time limit bounds it.
void abort_replay(const GitDirs& dirs, Prompts prompts) {
    (void)in_replay_tree(dirs, {"rebase", "--abort"}, abort_time_limit, std::stop_token{}, prompts);
}

// The loop's work tree, made when it is missing or was left unsound:
// detached, with an empty sparse pattern, and locked with a reason so that
// a person who lists work trees is told whose it is, and no prune takes it.
// Why the loop's work tree could not be made: git's failure, and for people
// the step that failed.
struct NotMade {
    GitError error;
    std::string detail;
};

Cancellable<std::expected<GitDirs, NotMade>> ready_replay_tree(const LoopPullInput& in, std::stop_token stop) {
    using Made = std::expected<GitDirs, NotMade>;
    if (auto ready = replay_dirs(in.dirs); ready && !rebase_state_in(ready->git_dir)) return Made(*ready);
    const fs::path tree = replay_tree(in.dirs);
    const std::string tree_text = platform::path_to_text(tree);
    const std::string cannot = "cannot make the loop's own work tree " + tree_text + ": ";
    std::error_code ignored;
    fs::remove_all(tree, ignored);
    // Made here rather than by git, so that the path names a directory that
    // exists, as some hosts' path conversions need.
    fs::create_directories(own_dir(in.dirs), ignored);
    // Twice forced: a registration left locked by an earlier tree that is
    // gone is taken over rather than refused.
    auto added = run_git_in(in.dir, {"worktree", "add", "-f", "-f", "--detach", "--no-checkout", tree_text, in.old_head},
                            in.time_limit, stop, in.prompts);
    if (!added) return std::unexpected(Cancelled{});
    if (!*added) return Made(std::unexpect, NotMade{std::move(added->error()), cannot + "git worktree add failed"});
    auto made = replay_dirs(in.dirs);
    if (!made) {
        return Made(std::unexpect, NotMade{git_error::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
                                           cannot + "its .git names no git directory"});
    }
    const fs::path pattern = made->git_dir / "info" / "sparse-checkout";
    fs::create_directories(pattern.parent_path(), ignored);
    if (auto written = platform::replace_file(pattern, ""); !written) {
        return Made(std::unexpect,
                    NotMade{git_error::Io{written.error()}, cannot + "cannot write " + platform::path_to_text(pattern)});
    }
    // Made without a checkout, its index is empty; filled under the empty
    // pattern, it marks every file as not there to be written.
    auto filled = in_replay_tree(in.dirs, {"read-tree", "-mu", "HEAD"}, in.time_limit, stop, in.prompts);
    if (!filled) return std::unexpected(Cancelled{});
    if (!*filled) return Made(std::unexpect, NotMade{std::move(filled->error()), cannot + "git read-tree failed"});
    auto locked = run_git_in(in.dir, {"worktree", "lock", "--reason", lock_reason, tree_text}, in.time_limit, stop, in.prompts);
    if (!locked) return std::unexpected(Cancelled{});
    return Made(*made);
}

// Replays the local commits onto the remote's in the loop's own work tree,
// keeping the local side of a conflicting hunk, as a rebase with -X theirs
// does. Sets new_head and to_push, or the failure.
Cancellable<void> replay(const LoopPullInput& in, LoopPullResult& result, std::stop_token stop) {
    auto ready = ready_replay_tree(in, stop);
    if (!ready) return std::unexpected(Cancelled{});
    if (!*ready) {
        result.outcome = Outcome::Failed;
        result.error = std::move(ready->error().error);
        result.detail = std::move(ready->error().detail);
        return {};
    }
    // "rebase UPSTREAM COMMIT" detaches at COMMIT first: the replay starts
    // from the commit the cycle saw, whatever has happened to the branch.
    auto rebased = in_replay_tree(in.dirs, {"rebase", "-X", "theirs", in.remote_head, in.old_head}, in.time_limit, stop, in.prompts);
    if (!rebased) {
        abort_replay(in.dirs, in.prompts);
        return std::unexpected(Cancelled{});
    }
    if (!*rebased) {
        bool stopped = rebase_state_in(ready->value().git_dir);
        if (stopped) abort_replay(in.dirs, in.prompts);
        result.outcome = stopped ? Outcome::Conflict : Outcome::Failed;
        result.error = std::move(rebased->error());
        return {};
    }
    // Newest first; a commit the remote already holds (an amend of a pushed
    // one, say) was dropped by the replay and is not counted.
    auto listed = in_replay_tree(in.dirs, {"rev-list", in.remote_head + "..HEAD"}, in.time_limit, stop, in.prompts);
    if (!listed) return std::unexpected(Cancelled{});
    if (!*listed) {
        result.outcome = Outcome::Failed;
        result.error = std::move(listed->error());
        return {};
    }
    std::string_view ids = **listed;
    result.to_push = 0;
    result.new_head = in.remote_head;
    for (std::size_t at = 0; at < ids.size();) {
        std::size_t end = std::min(ids.find('\n', at), ids.size());
        if (result.to_push++ == 0) result.new_head = std::string(ids.substr(at, end - at));
        at = end + 1;
    }
    return {};
}

std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        std::size_t end = std::min(text.find('\0'), text.size());
        parts.emplace_back(text.substr(0, end));
        text.remove_prefix(std::min(text.size(), end + 1));
    }
    return parts;
}

// The files in which both sides changed the same lines, found by merging
// the two ends without any work tree, and each with the newest remote
// commit that changed it. A git that fails here only leaves them unnamed.
Cancellable<std::vector<OverwrittenFile>> find_overwritten(const LoopPullInput& in, std::stop_token stop) {
    auto merged = run_git_exit_in(in.dir,
                                  {"merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", in.old_head,
                                   in.remote_head},
                                  in.time_limit, stop, in.prompts);
    if (!merged) return std::unexpected(Cancelled{});
    // 1: a merge with conflicts, listed after the tree's id.
    if (!*merged || (*merged)->code != 1) return std::vector<OverwrittenFile>{};
    std::vector<std::string> files = split_nul((*merged)->out);
    if (!files.empty()) files.erase(files.begin());
    if (files.empty()) return std::vector<OverwrittenFile>{};

    std::vector<std::string> args{"-C",          platform::path_to_text(in.dir), "--literal-pathspecs",
                                  "log",         "--format=%x01%h",              "--name-only",
                                  "-z",          in.old_head + ".." + in.remote_head, "--"};
    args.insert(args.end(), files.begin(), files.end());
    auto logged = run_git(args, std::nullopt, in.time_limit, stop, in.prompts);
    if (!logged) return std::unexpected(Cancelled{});
    std::vector<OverwrittenFile> named;
    std::unordered_set<std::string> seen;
    std::string commit;
    if (*logged) {
        // "\x01ID" NUL "\nFILE" NUL "FILE" NUL ..., newest commit first.
        for (std::string& part : split_nul(**logged)) {
            if (part.starts_with('\x01')) {
                commit = part.substr(1);
            } else if (part.starts_with('\n')) {
                part.erase(0, 1);
            }
            if (part.empty() || part.starts_with('\x01')) continue;
            if (seen.insert(part).second) named.push_back({part, commit});
        }
    }
    // A file the log did not name still lost its remote change.
    for (const std::string& file : files) {
        if (seen.insert(file).second) named.push_back({file, ""});
    }
    return named;
}

// The one step that touches the user's tree and branch: re-checked from the
// git directory's files right before it, the files moved by a two-way
// checkout from OLD to NEW (which, under git's index lock, refuses and
// writes nothing when a file it would write differs from OLD), and the
// branch by a compare-and-swap. Not cut short by a stop, so that it never
// ends half done.
void move_forward(const LoopPullInput& in, LoopPullResult& result) {
    const std::string ref = branch_ref(in.branch);
    auto busy = [&](std::string why) {
        result.outcome = Outcome::Busy;
        result.detail = std::move(why);
    };
    if (auto in_the_way = work_tree_busy(in.dirs, in.branch)) return busy(std::move(*in_the_way));
    const std::string moved_meanwhile = std::string(in.branch) + " moved during the pull";
    if (auto now = ref_from_files(in.dirs, ref); now && *now != in.old_head) return busy(moved_meanwhile);

    std::error_code ignored;
    fs::create_directories(own_dir(in.dirs), ignored);
    if (auto noted = platform::replace_file(step_journal(in.dirs), in.old_head + " " + result.new_head + "\n"); !noted) {
        result.outcome = Outcome::Failed;
        result.error = GitError(git_error::Io{noted.error()});
        result.detail = "cannot write " + platform::path_to_text(step_journal(in.dirs));
        return;
    }
    struct RemoveJournal {
        const fs::path path;
        ~RemoveJournal() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } journal{step_journal(in.dirs)};

    auto files = run_git_in(in.dir, {"read-tree", "-m", "-u", in.old_head, result.new_head}, in.time_limit, {}, in.prompts);
    if (!*files) {
        const auto* nonzero = std::get_if<git_error::Nonzero>(&files->error());
        if (!nonzero) {
            result.outcome = Outcome::Failed;
            result.error = std::move(files->error());
            return;
        }
        // Another git holds the index, or a file the pull would write was
        // saved since the cycle looked: either way nothing was written.
        if (auto in_the_way = work_tree_busy(in.dirs, in.branch)) return busy(std::move(*in_the_way));
        result.outcome = Outcome::Changed;
        result.detail = "a file the pull would change was changed meanwhile; the pull is tried again";
        return;
    }
    result.wrote = true;
    auto branch_moved = run_git_in(in.dir, {"update-ref", "-m", reflog_message, ref, result.new_head, in.old_head},
                                   in.time_limit, {}, in.prompts);
    if (*branch_moved) return;
    // A commit, a lock or a checkout came between the check and the swap.
    // A commit of the index as the step left it holds the step's files:
    // they stay, and the next replay drops what the remote already has.
    // Otherwise the files go back by the same rule, which leaves alone
    // whatever was changed meanwhile.
    auto committed = run_git_exit_in(in.dir, {"diff-index", "--cached", "--quiet", "HEAD", "--"}, in.time_limit, {},
                                     in.prompts);
    if (!*committed || (*committed)->code != 0) {
        (void)run_git_in(in.dir, {"read-tree", "-m", "-u", result.new_head, in.old_head}, in.time_limit, {}, in.prompts);
    }
    if (auto in_the_way = work_tree_busy(in.dirs, in.branch)) return busy(std::move(*in_the_way));
    busy(moved_meanwhile);
}

}  // namespace

fs::path replay_tree(const GitDirs& dirs) { return own_dir(dirs) / "replay"; }

Cancellable<void> clean_up_after_kill(const fs::path& dir, const GitDirs& dirs, std::string_view branch,
                                      std::stop_token stop, Prompts prompts) {
    if (auto replaying = replay_dirs(dirs); replaying && rebase_state_in(replaying->git_dir)) {
        if (stop.stop_requested()) return std::unexpected(Cancelled{});
        abort_replay(dirs, prompts);
        record_recovered_abort();
    }
    const fs::path journal = step_journal(dirs);
    auto noted = platform::read_file(journal);
    if (!noted) return {};
    std::string_view step = *noted;
    std::size_t space = step.find(' ');
    const std::string old_head(step.substr(0, space));
    const std::string new_head(space == std::string_view::npos ? std::string_view{}
                                                               : text::trim(step.substr(space + 1)));
    const std::string ref = branch_ref(branch);
    if (!new_head.empty() && ref_from_files(dirs, ref) == old_head) {
        // The files were written and the branch not moved: the index holds
        // NEW's tree exactly when the first write completed.
        auto same = run_git_exit_in(dir, {"diff-index", "--cached", "--quiet", new_head, "--"}, 30s, stop, prompts);
        if (!same) return std::unexpected(Cancelled{});
        if (*same && (*same)->code == 0) {
            auto moved = run_git_in(dir, {"update-ref", "-m", reflog_message, ref, new_head, old_head}, 30s, stop, prompts);
            if (!moved) return std::unexpected(Cancelled{});
        }
    }
    std::error_code ignored;
    fs::remove(journal, ignored);
    return {};
}

Cancellable<LoopPullResult> loop_pull(const LoopPullInput& in, std::stop_token stop) {
    LoopPullResult result;
    result.new_head = in.remote_head;
    if (in.replay) {
        if (!replay(in, result, stop)) return std::unexpected(Cancelled{});
        if (result.outcome != Outcome::Moved) return result;
        auto overwritten = find_overwritten(in, stop);
        if (!overwritten) return std::unexpected(Cancelled{});
        result.overwritten = std::move(*overwritten);
    }
    if (stop.stop_requested()) return std::unexpected(Cancelled{});
    move_forward(in, result);
    return result;
}

}  // namespace qev
