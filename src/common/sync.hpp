// Keeping a working directory in step with its remote "origin", and the
// bookkeeping of how that went.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/git.hpp"
// now_timestamp and next_retry_timestamp, which the recording writes with.
#include "common/timestamp.hpp"

namespace qev {

// ---- Outcome recording -------------------------------------------------------

void record_sync_outcome(const GitResult& result);
void record_recovered_abort();
std::chrono::seconds backoff_delay(std::uint32_t index);
bool is_remote_not_found(std::string_view text);
// How the record names a failure: "timeout", "spawn-failed", "io: ...",
// "nonzero: " and git's standard error trimmed.
std::string failure_reason(const GitError& error);

// ---- Rebase repair -----------------------------------------------------------

bool recover_interrupted_rebase(const std::filesystem::path& dir);
// The same, ended early by a stop request (see run_git); a cancelled abort is
// not counted.
Cancellable<bool> recover_interrupted_rebase(const std::filesystem::path& dir, std::stop_token stop);
bool linked_rebase_in_progress(const std::filesystem::path& dir);

// ---- Push and pull -----------------------------------------------------------

// Throws std::invalid_argument for a branch name that git would read as an
// option; push_branch and pull_branch check with it before any git starts.
void check_branch_name(std::string_view branch);

// pull_branch rebases whatever HEAD is on onto origin/BRANCH: with another
// branch checked out, that branch is rebased. Callers that must not do that
// check HEAD first (checked_out_branch in common/git_dir.hpp).
std::expected<void, GitError> push_branch(std::string_view branch, const std::filesystem::path& dir);
std::expected<void, GitError> pull_branch(std::string_view branch, const std::filesystem::path& dir);

// The same, ended early by a stop request on `stop` (see run_git). A
// cancelled push or pull records nothing: no failure, no retry time, no
// recovered abort.
Cancellable<std::expected<void, GitError>> push_branch(std::string_view branch, const std::filesystem::path& dir,
                                                       std::stop_token stop);
Cancellable<std::expected<void, GitError>> pull_branch(std::string_view branch, const std::filesystem::path& dir,
                                                       std::stop_token stop);

}  // namespace qev
