/*
 * Runs git as a child process for the round-trip case and turns what goes wrong into a Stop whose
 * message names the step. Apart from the probe, every git run passes through run_git_program,
 * which hands back any exit code. git_in adds the directory, checked_git_in stops on a non-zero
 * code, and git_ok and git_stdout drop or decode the output. The repository fixtures are built
 * from these layers. HomeEnvGuard stands apart: it saves, replaces and puts back one process-wide
 * environment variable.
 */
#include "roundtrip/common/sync_fixtures.hpp"

#include <system_error>
#include <utility>

#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev::roundtrip {

namespace fs = std::filesystem;

namespace {

std::string quoted_path(const fs::path& path) { return text::quote(platform::path_to_text(path)); }

// Two arguments a and b give [a, b], each in quoted form; no arguments give [].
std::string quoted_list(const GitArgs& args) {
    std::string list = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) list += ", ";
        list += text::quote(args[i]);
    }
    return list + "]";
}

// A path goes to git only when its text is exact: a lossy one could name a
// different directory, outside the workspace.
std::string git_path_text(const fs::path& path) {
    if (!platform::path_is_unicode(path)) {
        throw Stop("path is not valid Unicode, so git cannot be given it: " + quoted_path(path));
    }
    return platform::path_to_text(path);
}

// Stops only when git cannot be started or waited for. A non-zero exit comes back as an ordinary
// outcome, because init_bare_repo has to go on after one; other callers must check success()
// themselves.
GitOutcome run_git_program(GitArgs args, std::string_view spawn_failure) {
    auto child = platform::Child::spawn({.program = "git", .args = std::move(args)});
    if (!child) throw Stop(std::string(spawn_failure) + ": " + child.error().message());
    auto finished = child->wait();
    if (!finished) throw Stop("waiting for git failed: " + finished.error().message());
    return {finished->exit_code, std::move(finished->out), std::move(finished->err)};
}

// Shows the caller's arguments without the -C pair git_in puts in front, since the directory is
// named separately.
[[noreturn]] void command_failed(const fs::path& dir, const GitArgs& args, const GitOutcome& outcome) {
    throw Stop("git " + quoted_list(args) + " failed in " + quoted_path(dir) + ": " +
               text::decode_utf8_lossy(outcome.stderr_));
}

GitOutcome checked_git_in(const fs::path& dir, const GitArgs& args) {
    GitOutcome outcome = git_in(dir, args);
    if (!outcome.success()) command_failed(dir, args, outcome);
    return outcome;
}

}  // namespace

bool git_available() {
    // Output is discarded because only the exit code counts. A failed start, a failed wait and a
    // non-zero exit all give false, so run_case skips instead of failing.
    auto child = platform::Child::spawn({.program = "git",
                                         .args = {"--version"},
                                         .in = platform::Stdio::Inherit,
                                         .out = platform::Stdio::Null,
                                         .err = platform::Stdio::Null});
    if (!child) return false;
    auto finished = child->wait();
    return finished && finished->success();
}

HomeEnvGuard::HomeEnvGuard(const fs::path& workspace) {
    // Read before the variable is changed; previous_ left empty later tells put_back to unset it.
    if (auto current = platform::env_get(variable)) previous_ = std::move(*current);
    // The settings file must land in the workspace itself, so only the exact
    // path will do.
    if (!platform::path_is_unicode(workspace)) {
        throw Stop(std::string("cannot set ") + variable +
                   ": the workspace path is not valid Unicode: " + quoted_path(workspace));
    }
    // The environment changes only here, after the checks that can throw: a constructor that
    // throws gets no destructor call, so nothing would undo an earlier change.
    if (auto set = platform::env_set(variable, platform::path_to_text(workspace)); !set) {
        throw Stop(std::string("cannot set ") + variable + ": " + set.error().message());
    }
}

HomeEnvGuard::~HomeEnvGuard() {
    // Still armed only when the case is already stopping; that first stop is
    // the one worth showing, so a failure here is dropped.
    if (armed_) (void)put_back();
}

void HomeEnvGuard::restore() {
    // Disarmed first, so that when the throw below unwinds the stack the destructor does not try a
    // second time.
    armed_ = false;
    if (auto restored = put_back(); !restored) {
        throw Stop(std::string(previous_ ? "cannot set " : "cannot remove ") + variable + ": " +
                   restored.error().message());
    }
}

std::expected<void, std::error_code> HomeEnvGuard::put_back() const {
    return previous_ ? platform::env_set(variable, *previous_) : platform::env_unset(variable);
}

GitOutcome git_in(const fs::path& dir, const GitArgs& args) {
    // -C is an option of git itself and has to precede the subcommand: {"add", "x"} in /w runs git
    // -C /w add x.
    GitArgs command_line{"-C", git_path_text(dir)};
    command_line.insert(command_line.end(), args.begin(), args.end());
    return run_git_program(std::move(command_line), "git spawn failed");
}

void git_ok(const fs::path& dir, const GitArgs& args) { checked_git_in(dir, args); }

std::string git_stdout(const fs::path& dir, const GitArgs& args) {
    std::string decoded = text::decode_utf8_lossy(checked_git_in(dir, args).stdout_);
    return std::string(text::trim(decoded));
}

// With a detached HEAD symbolic-ref exits non-zero, which stops the case.
std::string current_branch(const fs::path& dir) {
    return git_stdout(dir, {"symbolic-ref", "--short", "HEAD"});
}

void init_bare_repo(const fs::path& path) {
    // Converted before the directory is made, so a path that git cannot be given leaves nothing
    // behind.
    std::string path_text = git_path_text(path);
    std::error_code error;
    fs::create_directories(path, error);
    if (error) throw Stop("cannot create " + quoted_path(path) + ": " + error.message());

    // Older git has no --initial-branch; whatever made the first attempt
    // fail, the plain form is tried and only its error is shown.
    if (run_git_program({"init", "--bare", "--initial-branch=main", path_text},
                        "git init --bare spawn failed")
            .success()) {
        return;
    }
    // Reached only when the first git ran and exited non-zero; one that could not start has
    // already stopped the case.
    GitOutcome fallback =
        run_git_program({"init", "--bare", path_text}, "git init --bare (no flag) spawn failed");
    if (!fallback.success()) {
        throw Stop("git init --bare failed: " + text::decode_utf8_lossy(fallback.stderr_));
    }
}

void clone_repo(const fs::path& source, const fs::path& destination) {
    GitOutcome clone = run_git_program({"clone", git_path_text(source), git_path_text(destination)},
                                       "git clone spawn failed");
    if (!clone.success()) throw Stop("git clone failed: " + text::decode_utf8_lossy(clone.stderr_));
    // Without a scope option git config writes to the clone's own configuration, so later git runs
    // there that pass no identity still find one.
    git_ok(destination, {"config", "user.email", std::string(fixture_email)});
    git_ok(destination, {"config", "user.name", std::string(fixture_name)});
}

// Contents equal to what is already committed leave git nothing to commit; it then exits non-zero
// and the case stops.
std::string commit_file(const fs::path& dir, const std::string& file_name, std::string_view contents,
                        const std::string& message) {
    fs::path file = dir / platform::path_from_text(file_name);
    if (auto written = platform::replace_file(file, contents); !written) {
        throw Stop("cannot write " + quoted_path(file) + ": " + written.error().message());
    }
    git_ok(dir, {"add", file_name});
    // The identity goes on the command line so that it holds for this commit
    // whatever the clone's configuration says.
    GitOutcome commit = git_in(dir, {"-c", "user.email=" + std::string(fixture_email), "-c",
                                     "user.name=" + std::string(fixture_name), "commit", "-m", message});
    if (!commit.success()) {
        throw Stop("git commit failed in " + quoted_path(dir) + ": " +
                   text::decode_utf8_lossy(commit.stderr_));
    }
    return git_stdout(dir, {"rev-parse", "--short", "HEAD"});
}

std::string read_normalized(const fs::path& path) {
    auto content = platform::read_file(path);
    // Invalid UTF-8 gives the same empty text as an unreadable file, so a caller cannot tell
    // either from an empty one.
    if (!content || !text::is_valid_utf8(*content)) return {};
    std::string normalized;
    normalized.reserve(content->size());
    for (std::size_t i = 0; i < content->size(); ++i) {
        // Only a CR directly before an LF is dropped: "a\r\nb\rc" becomes "a\nb\rc". The bounds
        // test keeps a CR that ends the file and stops the look-ahead from reading past it.
        bool crlf = (*content)[i] == '\r' && i + 1 < content->size() && (*content)[i + 1] == '\n';
        if (!crlf) normalized.push_back((*content)[i]);
    }
    return normalized;
}

}  // namespace qev::roundtrip
