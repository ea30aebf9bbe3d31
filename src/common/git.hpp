// The runner's forms for the library's own commands whose answer is more
// than trimmed text: file names as bytes, and an exit code that is part of
// the answer.
#pragma once

#include <qev_sync/git.hpp>

namespace qev {

// run_git_in for output that names files: success carries the standard
// output exactly as git wrote it, neither decoded nor trimmed, since a POSIX
// name is bytes that need not be UTF-8 (with -z, git writes them as they
// are).
Cancellable<GitResult> run_git_bytes_in(const std::filesystem::path& dir,
                                        std::initializer_list<std::string_view> args,
                                        std::chrono::nanoseconds time_limit, std::stop_token stop,
                                        Prompts prompts = Prompts::AsEnvironment);

// How a git whose exit code is part of its answer ended: git merge-tree
// exits 1 for a merge with conflicts and lists them on standard output.
struct GitExit {
    int code = 0;
    // Decoded and trimmed, as a success's.
    std::string out;
};

// run_git_in for such a git: any exit code is an answer, and the failures
// are the others (it did not start, timed out, could not be waited for).
Cancellable<std::expected<GitExit, GitError>> run_git_exit_in(const std::filesystem::path& dir,
                                                              std::initializer_list<std::string_view> args,
                                                              std::chrono::nanoseconds time_limit,
                                                              std::stop_token stop,
                                                              Prompts prompts = Prompts::AsEnvironment);

}  // namespace qev
