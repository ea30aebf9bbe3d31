#include "common/sync.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/git_dir.hpp"
#include "common/settings_store.hpp"
#include <qev_sync/timestamp.hpp>
#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev {

// ---- Outcome recording -------------------------------------------------------

namespace {

using std::chrono::seconds;

std::uint32_t plus_one_saturating(std::uint32_t count) {
    return count == std::numeric_limits<std::uint32_t>::max() ? count : count + 1;
}

bool is_missing_remote(const GitError& error) {
    const auto* nonzero = std::get_if<git_error::Nonzero>(&error);
    return nonzero != nullptr && is_remote_not_found(nonzero->stderr_);
}

}  // namespace

std::string failure_reason(const GitError& error) {
    if (std::holds_alternative<git_error::SpawnFailed>(error)) return "spawn-failed";
    if (std::holds_alternative<git_error::Timeout>(error)) return "timeout";
    if (const auto* io = std::get_if<git_error::Io>(&error)) return "io: " + io->error.message();
    const std::string& stderr_ = std::get<git_error::Nonzero>(error).stderr_;
    // Trimming needs UTF-8; a runner result always carries it, a hand-made
    // error might not.
    if (text::is_valid_utf8(stderr_)) return "nonzero: " + std::string(text::trim(stderr_));
    return "nonzero: " + std::string(text::trim(text::decode_utf8_lossy(stderr_)));
}

void record_sync_outcome(const GitResult& result) {
    // A failed save is dropped: bookkeeping never fails its caller.
    (void)update_sync_settings([&](SyncSettings& settings) {
        std::string now = now_timestamp();
        if (result) {
            settings.consecutive_failures = 0;
            settings.last_failure_reason.reset();
            settings.last_failure_ts.reset();
            settings.next_retry_after_ts.reset();
        } else if (is_missing_remote(result.error())) {
            settings.state = SyncState::Failing;
            settings.last_failure_reason = "remote-404";
            settings.last_failure_ts = now;
        } else {
            settings.consecutive_failures = plus_one_saturating(settings.consecutive_failures);
            settings.last_failure_ts = now;
            settings.last_failure_reason = failure_reason(result.error());
            std::uint32_t index = settings.consecutive_failures == 0 ? 0 : settings.consecutive_failures - 1;
            settings.next_retry_after_ts = next_retry_timestamp(now, backoff_delay(index));
        }
    });
}

void record_recovered_abort() {
    (void)update_sync_settings([](SyncSettings& settings) {
        settings.recovered_aborts = plus_one_saturating(settings.recovered_aborts);
    });
}

std::optional<std::chrono::sys_seconds> recorded_retry_at(const SyncSettings& settings) {
    return settings.next_retry_after_ts ? parse_timestamp(*settings.next_retry_after_ts) : std::nullopt;
}

std::chrono::seconds backoff_delay(std::uint32_t index) {
    constexpr std::array<std::chrono::seconds::rep, 6> schedule{60, 300, 900, 3600, 21600, 86400};
    return seconds{schedule[std::min<std::size_t>(index, schedule.size() - 1)]};
}

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// git's lines, also those a progress report ends with a carriage return.
template <class Test>
bool any_line(std::string_view text, Test test) {
    while (!text.empty()) {
        std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        if (test(text.substr(0, end))) return true;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return false;
}

// The line with each name git quotes ('...': a URL, a path, a ref) blanked
// out. A quote opens a name at the start of a word, so an apostrophe
// ("couldn't") opens none, and closes it at the end of one.
std::string without_quoted_names(std::string_view line) {
    std::string kept(line);
    const auto ends_word = [&](std::size_t at) {
        return at + 1 == kept.size() || is_blank(kept[at + 1]) || contains(":,.;)", std::string_view(&kept[at + 1], 1));
    };
    std::size_t open = 0;
    while ((open = kept.find('\'', open)) != std::string::npos) {
        if (open > 0 && !is_blank(kept[open - 1]) && kept[open - 1] != '(') {
            ++open;
            continue;
        }
        std::size_t close = open + 1;
        while ((close = kept.find('\'', close)) != std::string::npos && !ends_word(close)) ++close;
        if (close == std::string::npos) break;
        kept.replace(open, close + 1 - open, close + 1 - open, ' ');
        open = close + 1;
    }
    return kept;
}

// Whether the line holds the status code 404 as a word of its own, as git
// and curl write it ("The requested URL returned error: 404", "HTTP 404"):
// not a part of a longer word, a number, a commit id, a URL or a path.
bool has_status_404(std::string_view line) {
    // The remote's URL or path, as a push or a fetch names it first.
    if (line.starts_with("To ") || line.starts_with("From ")) return false;
    const std::string kept = without_quoted_names(line);
    std::string_view rest = kept;
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        std::string_view word = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
        rest.remove_prefix(word.size());
        word.remove_prefix(std::min(word.find_first_not_of("([<\"'"), word.size()));
        word = word.substr(0, word.find_last_not_of(")]>\"',.;:!?") + 1);
        if (word == "404") return true;
    }
    return false;
}

// git's "repository '<url>' not found", said of a smart HTTP remote.
bool says_repository_not_found(std::string_view line) {
    std::size_t name = line.find("repository '");
    return name != std::string_view::npos && contains(line.substr(name), "' not found");
}

}  // namespace

bool is_remote_not_found(std::string_view text) {
    return contains(text, "Repository not found") || contains(text, "remote: Repository") ||
           contains(text, "does not appear to be a git repository") ||
           contains(text, "access denied or repository not exported") || any_line(text, says_repository_not_found) ||
           any_line(text, has_status_404);
}

bool needs_credentials(std::string_view text) {
    for (std::string_view words : {"could not read Username", "could not read Password", "terminal prompts disabled",
                                   "Authentication failed", "Permission denied (",
                                   "Cannot prompt because user interactivity has been disabled"}) {
        if (contains(text, words)) return true;
    }
    return false;
}

// ---- Rebase repair -------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto sync_time_limit = 30s;

}  // namespace

bool linked_rebase_in_progress(const fs::path& dir) {
    for (const fs::path& git_dir : gitdir_lines(dir)) {
        if (rebase_state_in(git_dir)) return true;
    }
    return false;
}

// Whether a rebase was found and an abort tried, or nothing at all when the
// abort was cancelled.
Cancellable<bool> recover_interrupted_rebase(const fs::path& dir, std::stop_token stop, Prompts prompts,
                                             std::chrono::nanoseconds time_limit) {
    bool usual = rebase_state_in(dir / ".git");
    bool linked = linked_rebase_in_progress(dir);
    if (!usual && !linked) return false;
    // Whatever the abort makes of it, the attempt is counted: a repair that
    // keeps failing must show in the record.
    if (!run_git_in(dir, {"rebase", "--abort"}, time_limit, std::move(stop), prompts)) {
        return std::unexpected(Cancelled{});
    }
    record_recovered_abort();
    return true;
}

bool recover_interrupted_rebase(const fs::path& dir) { return *recover_interrupted_rebase(dir, std::stop_token{}); }

// ---- Push and pull ---------------------------------------------------------------

namespace {

// Why git would not take `branch` for the name of a branch (its own rules
// for ref names, as `git check-ref-format --branch` applies them), or would
// read it as more than a name; nothing when it is a plain name. The branch is
// handed to git as a separate argument, where a leading "-" is an option
// (--upload-pack=... runs a command), a leading "+" forces a push or fetch,
// ":" names a second branch to write, and "@" is the current commit.
std::optional<std::string> branch_name_problem(std::string_view branch) {
    using namespace std::string_literals;
    if (branch.empty()) return "cannot be empty"s;
    for (std::string_view start : {"-", "+", "/"}) {
        if (branch.starts_with(start)) return "cannot begin with " + text::quote(start);
    }
    if (branch == "@" || branch == "HEAD") return "cannot be " + text::quote(branch);
    for (unsigned char c : branch) {
        if (c < 0x20 || c == 0x7f) return "cannot contain control characters"s;
        if (c == ' ') return "cannot contain spaces"s;
        if (std::string_view("~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) {
            return "cannot contain " + text::quote(std::string(1, static_cast<char>(c)));
        }
    }
    for (std::string_view sequence : {"..", "@{", "//"}) {
        if (branch.find(sequence) != std::string_view::npos) return "cannot contain " + text::quote(sequence);
    }
    for (std::string_view end : {"/", "."}) {
        if (branch.ends_with(end)) return "cannot end with " + text::quote(end);
    }
    for (std::size_t start = 0; start < branch.size();) {
        std::size_t slash = std::min(branch.find('/', start), branch.size());
        std::string_view part = branch.substr(start, slash - start);
        if (part.starts_with('.')) return "and each part of it between \"/\" cannot begin with \".\""s;
        if (part.ends_with(".lock")) return "and each part of it between \"/\" cannot end with \".lock\""s;
        start = slash + 1;
    }
    return std::nullopt;
}

}  // namespace

void check_branch_name(std::string_view branch) {
    if (auto problem = branch_name_problem(branch)) {
        throw std::invalid_argument("invalid branch name " + text::quote(branch) + ": a branch name " + *problem);
    }
}

namespace {

Cancellable<GitResult> git_in(const fs::path& dir, std::initializer_list<std::string_view> args,
                              std::stop_token stop, Prompts prompts = Prompts::AsEnvironment,
                              std::chrono::nanoseconds time_limit = sync_time_limit) {
    return run_git_in(dir, args, time_limit, std::move(stop), prompts);
}

// The recording after git would stop the program when the home directory
// cannot be had; found first, that stop comes before anything was pushed,
// stashed or rebased, and never turns a push that landed into a failure.
void resolve_home_first() { (void)home_dir(); }

std::expected<void, StepError> failed_step(std::string_view step, GitResult&& result) {
    if (!result) return std::unexpected(StepError{step, std::move(result.error())});
    return {};
}

std::expected<void, GitError> without_step(std::expected<void, StepError>&& result) {
    if (!result) return std::unexpected(std::move(result.error().error));
    return {};
}

}  // namespace

Cancellable<std::expected<void, StepError>> push_branch(std::string_view branch, const fs::path& dir,
                                                        std::stop_token stop, const BranchOptions& options) {
    check_branch_name(branch);
    resolve_home_first();
    auto pushed = git_in(dir, {"push", "origin", branch}, std::move(stop), options.prompts, options.time_limit);
    if (!pushed) return std::unexpected(Cancelled{});
    record_sync_outcome(*pushed);
    return failed_step("git push", std::move(*pushed));
}

Cancellable<std::expected<void, StepError>> pull_branch(std::string_view branch, const fs::path& dir,
                                                        std::stop_token stop, const BranchOptions& options) {
    check_branch_name(branch);
    resolve_home_first();
    const Prompts prompts = options.prompts;
    if (!recover_interrupted_rebase(dir, stop, prompts)) return std::unexpected(Cancelled{});
    // Local work is put aside so the rebase cannot trip over it; it stays in
    // git's stash for the user to take back.
    if (!git_in(dir, {"stash", "--include-untracked"}, stop, prompts, options.time_limit)) {
        return std::unexpected(Cancelled{});
    }
    auto fetched = git_in(dir, {"fetch", "origin", branch}, stop, prompts, options.time_limit);
    if (!fetched) return std::unexpected(Cancelled{});
    if (!*fetched) {
        if (options.missing_remote == MissingRemoteOnFetch::Recorded && is_missing_remote(fetched->error())) {
            record_sync_outcome(*fetched);
        }
        return failed_step("git fetch", std::move(*fetched));
    }
    std::string target = "origin/" + std::string(branch);
    // In a rebase "theirs" is the local commits being replayed: they win.
    auto rebased = git_in(dir, {"rebase", "-X", "theirs", target}, std::move(stop), prompts, options.time_limit);
    if (!rebased) return std::unexpected(Cancelled{});
    record_sync_outcome(*rebased);
    return failed_step("git rebase", std::move(*rebased));
}

Cancellable<std::expected<void, GitError>> push_branch(std::string_view branch, const fs::path& dir,
                                                       std::stop_token stop, Prompts prompts) {
    auto pushed = push_branch(branch, dir, std::move(stop), BranchOptions{.prompts = prompts});
    if (!pushed) return std::unexpected(Cancelled{});
    return without_step(std::move(*pushed));
}

Cancellable<std::expected<void, GitError>> pull_branch(std::string_view branch, const fs::path& dir,
                                                       std::stop_token stop, MissingRemoteOnFetch missing_remote,
                                                       Prompts prompts) {
    auto pulled = pull_branch(branch, dir, std::move(stop),
                              BranchOptions{.prompts = prompts, .missing_remote = missing_remote});
    if (!pulled) return std::unexpected(Cancelled{});
    return without_step(std::move(*pulled));
}

namespace {

Cancellable<std::expected<void, SyncError>> not_synced(SyncError error) {
    return std::expected<void, SyncError>(std::unexpect, std::move(error));
}

}  // namespace

Cancellable<std::expected<void, SyncError>> sync_branch(std::string_view branch, const fs::path& dir,
                                                       std::stop_token stop, const BranchOptions& options,
                                                       RetryTime retry_time) {
    check_branch_name(branch);
    // pull_branch rebases whatever is checked out.
    if (auto other = other_branch_checked_out(dir, branch)) {
        return not_synced({.kind = SyncError::Kind::OtherBranch, .head = std::move(*other)});
    }
    if (retry_time == RetryTime::Respected) {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        auto retry = recorded_retry_at(load_sync_settings());
        if (retry && *retry > now) return not_synced({.kind = SyncError::Kind::Waiting, .retry_at = retry});
    }
    auto pulled = pull_branch(branch, dir, stop, options);
    if (!pulled) return std::unexpected(Cancelled{});
    if (!*pulled) return not_synced({.kind = SyncError::Kind::Failed, .failure = std::move(pulled->error())});
    auto pushed = push_branch(branch, dir, std::move(stop), options);
    if (!pushed) return std::unexpected(Cancelled{});
    if (!*pushed) return not_synced({.kind = SyncError::Kind::Failed, .failure = std::move(pushed->error())});
    return std::expected<void, SyncError>{};
}

// ---- The home directory and the work tree ------------------------------------------------

namespace {

// Whether git could find a work tree holding path: a ".git" at or above it
// (links resolved, as git resolves them), or a work tree named to git
// through the environment. Most homes have none, and need no git at all.
bool may_lie_in_a_work_tree(const fs::path& path) {
    if (platform::env_get("GIT_DIR") || platform::env_get("GIT_WORK_TREE")) return true;
    std::error_code error;
    fs::path at = fs::canonical(path, error);
    if (error) at = fs::absolute(path, error);
    if (error) return true;
    for (;; at = at.parent_path()) {
        if (entry_exists(at / ".git")) return true;
        if (at == at.parent_path()) return false;
    }
}

// The top of the work tree that holds dir, as git names it; nothing when
// there is none, or git cannot say.
Cancellable<std::optional<std::string>> work_tree_top(const fs::path& dir, std::stop_token stop) {
    auto top = git_in(dir, {"rev-parse", "--show-toplevel"}, std::move(stop));
    if (!top) return std::unexpected(Cancelled{});
    if (!*top || (*top)->empty()) return std::nullopt;
    return std::move(**top);
}

}  // namespace

Cancellable<std::optional<fs::path>> home_inside_work_tree(const fs::path& dir, std::stop_token stop) {
    const fs::path home = home_dir();
    if (!may_lie_in_a_work_tree(home)) return std::nullopt;
    auto tree = work_tree_top(dir, stop);
    if (!tree) return std::unexpected(Cancelled{});
    if (!*tree) return std::nullopt;
    // Asked from the home itself, git finds the same top only when the home
    // lies in the same work tree: not in a nested repository, nor in .git.
    auto home_tree = work_tree_top(home, stop);
    if (!home_tree) return std::unexpected(Cancelled{});
    if (*home_tree != *tree) return std::nullopt;
    auto ignored = git_in(home, {"check-ignore", "-q", "."}, std::move(stop));
    if (!ignored) return std::unexpected(Cancelled{});
    if (*ignored) return std::nullopt;
    return home;
}

std::expected<void, GitError> push_branch(std::string_view branch, const fs::path& dir) {
    return *push_branch(branch, dir, std::stop_token{});
}

std::expected<void, GitError> pull_branch(std::string_view branch, const fs::path& dir) {
    return *pull_branch(branch, dir, std::stop_token{});
}

}  // namespace qev
