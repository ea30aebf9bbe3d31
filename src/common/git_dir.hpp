// Where a work tree's git directories are and what state they are in, read
// from files alone: no git process starts, so it costs nothing to ask on
// every wake-up and before every command.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

struct GitDirs {
    // The work tree's own: HEAD, the index, a rebase's or merge's state.
    std::filesystem::path git_dir;
    // Shared by every linked work tree: refs/heads, packed-refs, reftable.
    std::filesystem::path common_dir;
};

// Whether anything is at path, links followed; an entry that cannot be
// examined counts as none.
bool entry_exists(const std::filesystem::path& path);

// Whether the git directory holds a rebase's state (rebase-merge or
// rebase-apply; `git am` keeps its state in rebase-apply too).
bool rebase_state_in(const std::filesystem::path& git_dir);

// Every directory a `.git` file in `dir` names on a "gitdir:" line, in order;
// a relative one is read from `dir`, as git reads it.
std::vector<std::filesystem::path> gitdir_lines(const std::filesystem::path& dir);

// `dir`'s git directories when `dir` is the top of a work tree: `dir/.git`
// as a directory, or a `.git` file's first "gitdir:" line (a linked work
// tree, a submodule) with the common directory its `commondir` file names.
// Either must hold a HEAD, as git requires.
std::optional<GitDirs> find_git_dirs(const std::filesystem::path& dir);

// The branch HEAD is on, without "refs/heads/". While a rebase runs HEAD is
// detached and the branch being rebased counts. Nothing when HEAD is
// detached otherwise, or unreadable.
std::optional<std::string> checked_out_branch(const GitDirs& dirs);

// The commit on top of git's stash (refs/stash), from its loose ref or
// packed-refs; nothing when the stash is empty, or kept where only git can
// read it (a reftable).
std::optional<std::string> stash_top(const GitDirs& dirs);

// What keeps a sync from touching the work tree, for a person: `branch` not
// checked out, a rebase, merge, cherry-pick, revert or `git am` in progress,
// or git's index lock held. Nothing when the tree is free.
std::optional<std::string> work_tree_busy(const GitDirs& dirs, std::string_view branch);

}  // namespace qev
