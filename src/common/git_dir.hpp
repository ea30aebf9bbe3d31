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

// Where qev-sync keeps files of its own for a work tree: "<git dir>/qev-sync"
// (the loop's replay tree and step journal, a watch's last report). The
// loop's watch leaves the git directory out, so writing there wakes nobody.
std::filesystem::path own_files_dir(const GitDirs& dirs);

// `dir`'s git directories when `dir` is the top of a work tree: `dir/.git`
// as a directory, or a `.git` file's first "gitdir:" line (a linked work
// tree, a submodule) with the common directory its `commondir` file names.
// Either must hold a HEAD, as git requires.
std::optional<GitDirs> find_git_dirs(const std::filesystem::path& dir);

// The branch HEAD is on, without "refs/heads/". While a rebase runs HEAD is
// detached and the branch being rebased counts. Nothing when HEAD is
// detached otherwise, or unreadable.
std::optional<std::string> checked_out_branch(const GitDirs& dirs);

// What is checked out in `dir` when it is not `branch`: another branch's
// name, or "" for a detached HEAD. Nothing when `branch` is, and nothing
// where no git directory is found: git then reports what is wrong.
std::optional<std::string> other_branch_checked_out(const std::filesystem::path& dir, std::string_view branch);

// The commit a ref such as "refs/heads/main" names, from its loose file or
// packed-refs; nothing when there is none, or it is kept where only git can
// read it (a reftable).
std::optional<std::string> ref_from_files(const GitDirs& dirs, std::string_view ref);

// What keeps a sync from touching the work tree, for a person: `branch` not
// checked out, a rebase, merge, cherry-pick, revert or `git am` in progress,
// or a lock of git's on the index, HEAD, the branch or packed-refs (another
// git at work, or one that died and left it). Nothing when the tree is free.
std::optional<std::string> work_tree_busy(const GitDirs& dirs, std::string_view branch);

// Every entry work_tree_busy reads: watched, their change is the one that
// can end a busy state, whatever the work tree does.
std::vector<std::filesystem::path> busy_entries(const GitDirs& dirs, std::string_view branch);

}  // namespace qev
