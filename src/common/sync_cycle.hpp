// One cycle of the sync loop, on its own so that it can be run and checked
// without a watch: the loop decides when, this decides what.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/git.hpp"
#include "common/git_dir.hpp"
#include <qev_sync/sync_loop.hpp>

namespace qev {

struct CycleInput {
    std::string_view branch;
    std::filesystem::path dir;
    GitDirs dirs;
    SyncLoopOptions options;
    // HEAD's id where an earlier cycle left the tree with the remote checked:
    // a clean tree with HEAD still there needs no fetch. Nothing forces one.
    std::optional<std::string> settled_head;
    // Called right after the cycle has written where the watch looks (a
    // commit, a pull), so that its own writes start no cycle.
    std::function<void()> own_writes_done;
};

struct CycleResult {
    SyncReport report;
    // HEAD's id as the cycle's last git status saw it; nothing when no status ran.
    std::optional<std::string> head;
    // Whether the remote was reached (or tried).
    bool fetched = false;
    // Whether the status after the cycle's own writes found local changes:
    // made meanwhile by someone else, they call for another cycle.
    bool changed_after = false;
};

// The directories below the work tree `dir` that an ignore pattern of git's
// leaves out whole, relative to it, from one `git status` however many
// there are: what the loop's watch leaves out. Never a directory git tracks
// a file in, nor one that only happens to hold nothing but ignored files (a
// new folder with an editor's swap file in it), whose next file may well
// count. Nothing when git failed.
Cancellable<std::optional<std::vector<std::filesystem::path>>> list_ignored_dirs(
    const std::filesystem::path& dir, std::stop_token stop, Prompts prompts = Prompts::AsEnvironment);

// Runs one cycle. Cancelled when `stop` ended it; a replay of the cycle's
// own is then aborted in the loop's own work tree, and nothing is recorded.
Cancellable<CycleResult> run_sync_cycle(const CycleInput& input, std::stop_token stop);

}  // namespace qev
