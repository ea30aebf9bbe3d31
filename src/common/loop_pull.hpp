// The sync loop's pull, kept away from the user's files. The local commits
// are replayed onto the remote's in a work tree of the loop's own: a linked
// work tree inside the git directory, sparse with no pattern, so that it
// writes no file but what a conflict needs, and kept between pulls. The
// user's tree and branch then move forward in one guarded step that refuses
// to overwrite anything changed since the cycle looked. Nothing here aborts,
// resets, stashes or force-checks-out the user's tree, and nothing here
// runs while the user's own git operation is under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"
#include "common/git_dir.hpp"

namespace qev {

struct LoopPullInput {
    std::string_view branch;
    std::filesystem::path dir;
    GitDirs dirs;
    // The branch's commit as the cycle found it: the step moves the tree
    // and the branch only from here.
    std::string old_head;
    // origin/BRANCH as fetched.
    std::string remote_head;
    // Whether old_head holds commits the remote lacks, to replay onto it;
    // without, the step moves straight to remote_head.
    bool replay = false;
    std::chrono::nanoseconds time_limit = std::chrono::seconds(30);
    Prompts prompts = Prompts::AsEnvironment;
};

// A file in which both sides changed the same lines, so that the local
// change replaced the remote's.
struct OverwrittenFile {
    std::string file;
    // The newest remote commit that changed it, abbreviated.
    std::string remote_commit;
};

struct LoopPullResult {
    enum class Outcome {
        Moved,     // the branch and the tree are at new_head
        Conflict,  // the replay stopped on a conflict that keeping the local side cannot settle
        Failed,    // the replay, or git in the step, failed
        Busy,      // the user's operation, a lock, or the branch moved meanwhile: detail
        Changed,   // a file the step would write was changed meanwhile: detail
    };
    Outcome outcome = Outcome::Moved;
    std::string new_head;
    // The commits of new_head the remote lacks: what a push sends.
    std::uint64_t to_push = 0;
    std::vector<OverwrittenFile> overwritten;
    // Whether the user's tree or branch was written, so the cycle's watch
    // can drop its own writes.
    bool wrote = false;
    // For Conflict and Failed: git's failure, which the record keeps.
    std::optional<GitError> error;
    // For people: what is in the way.
    std::optional<std::string> detail;
};

// The loop's own work tree, "<git dir>/qev-sync/replay". `git worktree
// list` shows it, locked, with the reason "qev-sync: ..."; it has no branch
// and no stash.
std::filesystem::path replay_tree(const GitDirs& dirs);

// Puts right what a killed loop left: a replay stopped half way in the
// loop's own work tree is aborted there (and counted in the record as a
// recovered abort); a step killed between writing the files and moving the
// branch is finished, when the index still holds what it wrote and the
// branch is where it was. Runs git only when one of those is found. Cancelled
// when `stop` ended it.
Cancellable<void> clean_up_after_kill(const std::filesystem::path& dir, const GitDirs& dirs, std::string_view branch,
                                      std::stop_token stop, Prompts prompts = Prompts::AsEnvironment);

// Pulls as described above. The replay is ended by a stop and aborted in
// the loop's own work tree (Cancelled); the guarded step, once begun, is
// not, so it never stops half done. Records nothing: the caller records the
// replay's outcome.
Cancellable<LoopPullResult> loop_pull(const LoopPullInput& input, std::stop_token stop);

}  // namespace qev
