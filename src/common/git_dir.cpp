/*
 * Works out the git state of a work tree by reading files under its git directory, without running
 * git. The directory lookup yields a pair: the work tree's own git directory, which holds HEAD,
 * the index and operation state, and the common one, which holds branches and packed refs. The
 * other queries build their paths from that pair. Nothing is cached or locked, so an answer
 * describes only the moment of reading and a running git can change it straight after.
 */
#include "common/git_dir.hpp"

#include <algorithm>
#include <system_error>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace qev {

namespace {

namespace fs = std::filesystem;

// The file's first line, trimmed, when it is readable UTF-8.
std::optional<std::string> first_line(const fs::path& path) {
    // An empty file gives an empty string, not nothing, so callers that need a value must check
    // for that too.
    auto content = platform::read_file(path);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    std::string_view all = *content;
    return std::string(text::trim(all.substr(0, all.find('\n'))));
}

// "refs/heads/feature/x" gives "feature/x"; a tag's ref, or the prefix with no name after it,
// gives nothing.
std::optional<std::string> branch_of_ref(std::string_view ref) {
    constexpr std::string_view heads = "refs/heads/";
    if (!ref.starts_with(heads) || ref.size() == heads.size()) return std::nullopt;
    return std::string(ref.substr(heads.size()));
}

}  // namespace

bool entry_exists(const fs::path& path) {
    std::error_code error;
    // The error overload does not throw, so a path that cannot be examined counts as absent. Links
    // are followed, so a dangling one is absent as well.
    return fs::exists(path, error);
}

bool rebase_state_in(const fs::path& git_dir) {
    return entry_exists(git_dir / "rebase-merge") || entry_exists(git_dir / "rebase-apply");
}

// Returns every non-empty value in file order. The list is empty when .git is a directory, missing
// or not valid UTF-8.
std::vector<fs::path> gitdir_lines(const fs::path& dir) {
    std::vector<fs::path> named;
    fs::path dot_git = dir / ".git";
    std::error_code error;
    if (!fs::is_regular_file(dot_git, error)) return named;
    auto content = platform::read_file(dot_git);
    if (!content || !text::is_valid_utf8(*content)) return named;

    constexpr std::string_view key = "gitdir:";
    std::string_view rest = *content;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = text::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.starts_with(key)) continue;
        std::string_view value = text::trim(line.substr(key.size()));
        if (value.empty()) continue;
        fs::path git_dir = platform::path_from_text(value);
        // A relative value is taken from the work tree, not from the process's current directory.
        named.push_back(git_dir.is_relative() ? dir / git_dir : git_dir);
    }
    return named;
}

// Uses the work tree's own directory rather than the common one, so linked work trees of one
// repository do not share these files.
fs::path own_files_dir(const GitDirs& dirs) { return dirs.git_dir / "qev-sync"; }

std::optional<GitDirs> find_git_dirs(const fs::path& dir) {
    // As for git, a directory without HEAD is no git directory.
    fs::path dot_git = dir / ".git";
    if (entry_exists(dot_git / "HEAD")) return GitDirs{dot_git, dot_git};
    auto named = gitdir_lines(dir);
    if (named.empty() || !entry_exists(named.front() / "HEAD")) return std::nullopt;
    GitDirs dirs{named.front(), named.front()};
    // A linked work tree names the shared directory here, relative to its own git directory:
    // "../.." in R/.git/worktrees/a leads to R/.git. Without this file both members stay the same.
    if (auto common = first_line(dirs.git_dir / "commondir"); common && !common->empty()) {
        fs::path path = platform::path_from_text(*common);
        dirs.common_dir = path.is_relative() ? dirs.git_dir / path : path;
    }
    return dirs;
}

std::optional<std::string> checked_out_branch(const GitDirs& dirs) {
    auto head = first_line(dirs.git_dir / "HEAD");
    if (!head) return std::nullopt;
    constexpr std::string_view symbolic = "ref:";
    if (head->starts_with(symbolic)) return branch_of_ref(text::trim(std::string_view(*head).substr(symbolic.size())));
    // A rebase detaches HEAD and keeps the branch's full ref in head-name, so the branch being
    // rebased still counts as checked out.
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
        if (auto rebased = first_line(dirs.git_dir / state / "head-name")) return branch_of_ref(*rebased);
    }
    return std::nullopt;
}

std::optional<std::string> other_branch_checked_out(const fs::path& dir, std::string_view branch) {
    auto dirs = find_git_dirs(dir);
    if (!dirs) return std::nullopt;
    auto head = checked_out_branch(*dirs);
    // An empty optional never equals a name, so a detached HEAD passes this test and is returned
    // as an empty string, while nothing means no git directory or the same branch.
    if (head == branch) return std::nullopt;
    return head.value_or("");
}

std::optional<std::string> ref_from_files(const GitDirs& dirs, std::string_view ref) {
    // The loose file goes first because git leaves an older packed value in place when it updates
    // a ref.
    if (auto loose = first_line(dirs.common_dir / platform::path_from_text(ref))) return loose;
    auto packed = platform::read_file(dirs.common_dir / "packed-refs");
    if (!packed) return std::nullopt;
    // The leading space makes the whole name match: "refs/heads/main" must not be found at the end
    // of a longer ref.
    const std::string name = " " + std::string(ref);
    for (std::string_view rest = *packed; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        // The minimum covers a last line without a newline, where skipping one more character
        // would run past the end.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        line = text::trim(line);
        if (line.ends_with(name)) return std::string(line.substr(0, line.size() - name.size()));
    }
    return std::nullopt;
}

namespace {

fs::path branch_ref(const GitDirs& dirs, std::string_view branch) {
    return dirs.common_dir / "refs" / "heads" / platform::path_from_text(branch);
}

// Appending with += keeps the last component, giving "main.lock"; the / operator would give
// "main/.lock".
fs::path with_lock_suffix(fs::path path) { return path += ".lock"; }

// The lock files git takes while it writes what a sync reads or moves.
std::vector<fs::path> lock_files(const GitDirs& dirs, std::string_view branch) {
    return {dirs.git_dir / "index.lock", dirs.git_dir / "HEAD.lock", with_lock_suffix(branch_ref(dirs, branch)),
            dirs.common_dir / "packed-refs.lock"};
}

}  // namespace

std::optional<std::string> work_tree_busy(const GitDirs& dirs, std::string_view branch) {
    const fs::path& git_dir = dirs.git_dir;
    // git am keeps its state in rebase-apply too, and marks it as its own.
    if (entry_exists(git_dir / "rebase-apply" / "applying")) return "a git am is in progress";
    // Must come before the branch comparison, which a rebase of this same branch would pass
    // through head-name.
    if (rebase_state_in(git_dir)) return "a rebase is in progress";
    if (entry_exists(git_dir / "MERGE_HEAD")) return "a merge is in progress";
    if (entry_exists(git_dir / "CHERRY_PICK_HEAD")) return "a cherry-pick is in progress";
    if (entry_exists(git_dir / "REVERT_HEAD")) return "a revert is in progress";
    auto head = checked_out_branch(dirs);
    if (!head) return std::string("HEAD is detached, not on ") + std::string(branch);
    if (*head != branch) return *head + " is checked out, not " + std::string(branch);
    // Another git is writing, or one died and left its lock: either way the
    // lock is not ours to remove.
    for (const fs::path& lock : lock_files(dirs, branch)) {
        if (entry_exists(lock)) {
            return platform::path_to_text(lock) + " exists: another git is running, or one ended without removing it";
        }
    }
    return std::nullopt;
}

// Lists the paths whose appearance, removal or change can alter work_tree_busy's answer, so a new
// check there needs its entry here. The applying marker is covered only through its parent,
// rebase-apply.
std::vector<fs::path> busy_entries(const GitDirs& dirs, std::string_view branch) {
    const fs::path& git_dir = dirs.git_dir;
    std::vector<fs::path> entries{git_dir / "HEAD",         git_dir / "rebase-merge",     git_dir / "rebase-apply",
                                  git_dir / "MERGE_HEAD",   git_dir / "CHERRY_PICK_HEAD", git_dir / "REVERT_HEAD"};
    for (fs::path& lock : lock_files(dirs, branch)) entries.push_back(std::move(lock));
    return entries;
}

}  // namespace qev
