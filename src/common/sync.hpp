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

// ---- Rebase repair -----------------------------------------------------------

bool recover_interrupted_rebase(const std::filesystem::path& dir);
// The same, ended early by a stop request (see run_git); a cancelled abort is
// not counted.
Cancellable<bool> recover_interrupted_rebase(const std::filesystem::path& dir, std::stop_token stop);
bool linked_rebase_in_progress(const std::filesystem::path& dir);

// ---- Push and pull -----------------------------------------------------------

// Both throw std::invalid_argument, before any git starts, for a branch name
// that git's own rules refuse (`git check-ref-format --branch`), and for one
// that begins with "+" or is "@", which git would read on its command line
// as a forced update or as the current commit.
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
