// qev-sync: the sync library from the command line, for people, scripts and
// schedulers. Each subcommand makes the library calls an embedding program
// would make and reports their outcome as output and an exit code.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "cli/report.hpp"
#include <qev_sync/git.hpp>
#include <qev_sync/report.hpp>
#include <qev_sync/settings.hpp>
#include <qev_sync/sync.hpp>
#include <qev_sync/sync_loop.hpp>
#include <qev_sync/timestamp.hpp>

#include "common/git_dir.hpp"
#include "common/settings_json.hpp"
#include "text/text.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qev;

constexpr int exit_git_failed = 1;
constexpr int exit_usage = 2;
// EX_SOFTWARE: the library stopped on something it could not go on from
// (a thread that cannot start): nothing the command line could have done
// differently.
constexpr int exit_internal = 70;
// EX_IOERR: standard output could not be written.
constexpr int exit_output_failed = 74;
// EX_TEMPFAIL: nothing went wrong, try again later; a service manager
// restarts on it.
constexpr int exit_waiting = 75;
// A signal asked to stop: the shell's convention, 128 + the signal's number.
constexpr int exit_signalled_base = 128;

// Beyond this a limit no longer fits in nanoseconds.
constexpr double max_git_seconds = 1e9;

std::optional<std::chrono::nanoseconds> parse_seconds(const std::string& text) {
    double seconds = 0;
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, seconds);
    if (error != std::errc{} || stop != end || !std::isfinite(seconds) || seconds <= 0 ||
        seconds > max_git_seconds) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

void print_failure(std::string_view doing, const GitError& error, std::string_view step,
                   std::chrono::nanoseconds limit) {
    std::cerr << "qev-sync: " << doing << " failed: " << cli::failure_text(error, step, limit) << '\n';
}

// What one invocation asked for, filled in by the parser.
struct Request {
    std::string timeout = "30";
    // recover's only step is the abort, which keeps the limit a pull gives it.
    std::string abort_timeout = "5";
    std::optional<std::string> home;
    std::vector<std::string> git_args;
    std::string branch;
    std::string dir = ".";
    // status -C: the work tree whose watch and last report it shows.
    std::optional<std::string> folder;
    bool force = false;
    bool json = false;
    std::string interval = "300";
    std::string quiet = "2";
    bool commit = false;
    std::optional<std::string> message;
    std::vector<std::string> leave_out;
    std::stop_token stop;
};

// What an action returns when a stop request ended it; main turns it into
// 128 + the signal's number.
constexpr int exit_stopped = exit_signalled_base;

std::chrono::nanoseconds time_limit(const Request& request) { return *parse_seconds(request.timeout); }

int run_git_command(const Request& request) {
    auto ran = run_git(request.git_args, std::nullopt, time_limit(request), request.stop);
    if (!ran) return exit_stopped;
    auto& result = *ran;
    if (!result) {
        print_failure("git", result.error(), "git", time_limit(request));
        return exit_git_failed;
    }
    std::cout << *result << '\n';
    return 0;
}

// A person at a terminal could have answered a prompt, but the same
// command run by a scheduler or a service would wait out the time limit:
// the commands that sync ask for nothing, and say when the remote wanted
// credentials.
void print_sync_error(std::string_view doing, const StepError& failure, const Request& request) {
    print_failure(doing, failure.error, failure.step, time_limit(request));
    const auto* nonzero = std::get_if<git_error::Nonzero>(&failure.error);
    if (nonzero && needs_credentials(nonzero->stderr_)) {
        std::cerr << "qev-sync: origin needs credentials, and qev-sync asks for none: store them with a credential "
                     "helper or an ssh agent, then run it again\n";
    }
}

// The status line is for a person watching; scripts reading standard error
// must not see it.
template <class Operation>
int branch_operation(std::string_view command, std::string_view doing, const Request& request,
                     Operation operation) {
    auto outcome = [&] {
        std::optional<cli::StatusLine> line;
        if (platform::stderr_is_terminal()) {
            line.emplace(std::cerr, std::string(doing) + " " + request.branch + " in " + request.dir);
        }
        return operation(request.branch, platform::path_from_text(request.dir), request.stop);
    }();
    if (!outcome) return exit_stopped;
    if (!*outcome) {
        print_sync_error(command, outcome->error(), request);
        return exit_git_failed;
    }
    return 0;
}

// A home directory inside the clone that git does not ignore would go into
// git's stash with the pull, settings.json and all: a mistake in how the
// command is set up, refused before anything is done.
std::optional<int> refuse_home_in_work_tree(const Request& request) {
    auto inside = home_inside_work_tree(platform::path_from_text(request.dir), request.stop);
    if (!inside) return exit_stopped;
    if (!*inside) return std::nullopt;
    std::cerr << "qev-sync: the home directory " << text::quote(platform::path_to_text(**inside))
              << " lies inside the work tree of " << text::quote(request.dir)
              << " and git does not ignore it; set QEV_HOME to a directory outside it, or have git ignore it\n";
    return exit_usage;
}

int push(const Request& request) {
    BranchOptions options{.time_limit = time_limit(request), .prompts = Prompts::Never};
    return branch_operation("push", "pushing", request,
                            [&](auto&&... args) { return push_branch(args..., options); });
}

int pull(const Request& request) {
    // A remote that is gone shows in the record as it does after a push:
    // state "failing".
    BranchOptions options{.time_limit = time_limit(request),
                          .prompts = Prompts::Never,
                          .missing_remote = MissingRemoteOnFetch::Recorded};
    return branch_operation("pull", "pulling", request,
                            [&](auto&&... args) { return pull_branch(args..., options); });
}

// Another qev-sync holding DIR is temporary; a lock file that cannot be
// made is not.
int lock_exit_code(const std::error_code& error) {
    return error == std::errc::resource_unavailable_try_again ? exit_waiting : exit_git_failed;
}

// The checks before a command touches DIR, in their order: the branch name
// and the home directory (usage, 2), then DIR's instance lock (75 while
// another qev-sync holds it).
int locked_out(const Request& request, const RepositoryLockError& error) {
    std::cerr << "qev-sync: " << message(error, request.dir) << '\n';
    return lock_exit_code(error.error);
}

std::expected<RepositoryLock, int> lock_repository(const Request& request) {
    if (request.branch.empty()) {
        // recover: no branch, and nothing goes into git's stash.
        (void)home_dir();
    } else {
        check_branch_name(request.branch);
        if (auto refused = refuse_home_in_work_tree(request)) return std::unexpected(*refused);
    }
    auto lock = try_lock_repository(platform::path_from_text(request.dir));
    if (!lock) return std::unexpected(locked_out(request, lock.error()));
    return std::move(*lock);
}

int run_push(const Request& request) {
    auto lock = lock_repository(request);
    if (!lock) return lock.error();
    return push(request);
}

// pull_branch rebases whatever is checked out onto origin/BRANCH, so a pull
// with another branch checked out is refused.
int other_branch(const Request& request, const std::string& head) {
    std::cerr << "qev-sync: " << (head.empty() ? std::string("HEAD is detached") : head + " is checked out") << " in "
              << request.dir << ", not " << request.branch << '\n';
    return exit_git_failed;
}

int run_pull(const Request& request) {
    auto lock = lock_repository(request);
    if (!lock) return lock.error();
    if (auto other = other_branch_checked_out(platform::path_from_text(request.dir), request.branch)) {
        return other_branch(request, *other);
    }
    return pull(request);
}

int run_sync(const Request& request) {
    auto lock = lock_repository(request);
    if (!lock) return lock.error();
    // A remote that is gone shows in the record as it does after a push:
    // state "failing".
    BranchOptions options{.time_limit = time_limit(request),
                          .prompts = Prompts::Never,
                          .missing_remote = MissingRemoteOnFetch::Recorded};
    auto synced = [&] {
        std::optional<cli::StatusLine> line;
        if (platform::stderr_is_terminal()) {
            line.emplace(std::cerr, "syncing " + request.branch + " in " + request.dir);
        }
        return sync_branch(request.branch, platform::path_from_text(request.dir), request.stop, options,
                           request.force ? RetryTime::Ignored : RetryTime::Respected);
    }();
    if (!synced) return exit_stopped;
    if (*synced) return 0;
    const SyncError& error = synced->error();
    switch (error.kind) {
        case SyncError::Kind::Waiting: {
            auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
            std::cerr << "qev-sync: next sync attempt not before "
                      << cli::waiting_text(format_timestamp(*error.retry_at), now) << "; --force syncs now\n";
            return exit_waiting;
        }
        case SyncError::Kind::OtherBranch: return other_branch(request, error.head);
        case SyncError::Kind::Failed:
            print_sync_error(error.failure->step == "git push" ? "push" : "pull", *error.failure, request);
            return exit_git_failed;
    }
    return exit_git_failed;
}

int run_recover(const Request& request) {
    auto lock = lock_repository(request);
    if (!lock) return lock.error();
    auto aborted = recover_interrupted_rebase(platform::path_from_text(request.dir), request.stop, Prompts::Never,
                                              *parse_seconds(request.abort_timeout));
    if (!aborted) return exit_stopped;
    std::cout << (*aborted ? "aborted an interrupted rebase" : "no interrupted rebase") << '\n';
    return 0;
}

// Where a watch keeps the last report it printed, for `status -C`.
fs::path last_report_file(const GitDirs& dirs) { return own_files_dir(dirs) / "last-report.json"; }

// Prints a report when the status changes, after every sync, and when what
// the watch can see changed; the same status again is news to nobody
// (offline for an hour is one line).
//
// Each printed report is also kept in `kept`, with this process's id, so
// that `status -C` shows it and tells whether its watch still runs: the id
// is the one the repository's lock names while this watch holds it.
class ReportPrinter {
public:
    ReportPrinter(bool json, std::optional<fs::path> kept) : json_(json), kept_(std::move(kept)) {}
    void operator()(const SyncReport& report) {
        if (report.status == last_ && report.status != SyncStatus::Synced && !report.watch) return;
        last_ = report.status;
        std::string json = report_json(report);
        std::cout << (json_ ? json : report_line(report)) << std::endl;
        keep(json);
    }

private:
    // Replaced whole, so a reader never meets half a report. Its directory
    // is made once, before the loop starts, never here: made again while
    // the tree is being deleted, it would make the delete fail and leave
    // a .git behind. A report that cannot be kept is told once, and the
    // watch goes on syncing.
    void keep(const std::string& json) {
        if (!kept_ || kept_failed_) return;
        auto kept = platform::replace_file(
            *kept_, "{\"pid\":" + std::to_string(platform::current_process_id()) + ",\"report\":" + json + "}\n");
        if (kept) return;
        kept_failed_ = true;
        std::cerr << "qev-sync: cannot keep the last report in " << platform::path_to_text(*kept_) << ": "
                  << kept.error().message() << '\n';
    }

    bool json_;
    std::optional<SyncStatus> last_;
    std::optional<fs::path> kept_;
    bool kept_failed_ = false;
};

int run_watch(const Request& request) {
    check_branch_name(request.branch);
    if (auto refused = refuse_home_in_work_tree(request)) return *refused;
    SyncLoopOptions options;
    options.interval = *parse_seconds(request.interval);
    options.quiet = *parse_seconds(request.quiet);
    options.time_limit = time_limit(request);
    options.commit = request.commit;
    if (request.message) options.message = *request.message;
    options.leave_out = request.leave_out;
    std::optional<fs::path> kept;
    if (auto dirs = find_git_dirs(platform::path_from_text(request.dir))) {
        kept = last_report_file(*dirs);
        std::error_code made;
        fs::create_directory(kept->parent_path(), made);
    }
    ReportPrinter print(request.json, std::move(kept));
    auto ended = run_sync_loop(request.branch, platform::path_from_text(request.dir), options, print, request.stop);
    if (!ended) {
        const SyncLoopError& error = ended.error();
        std::cerr << "qev-sync: " << message(error, request.dir, request.branch) << '\n';
        switch (error.kind) {
            case SyncLoopError::Kind::NotAWorkTree:
            case SyncLoopError::Kind::NoBranch: return exit_git_failed;
            case SyncLoopError::Kind::Locked: return lock_exit_code(error.error);
            // The system's watches run out while other programs hold them:
            // a later start may find one.
            case SyncLoopError::Kind::Watch: return exit_waiting;
        }
    }
    switch (*ended) {
        case SyncLoopEnd::Stopped: return exit_stopped;
        case SyncLoopEnd::Gone:
            std::cerr << "qev-sync: " << request.dir << " or its .git was removed\n";
            return exit_git_failed;
    }
    return exit_git_failed;
}

// What status -C found in the work tree: for people, and as the JSON
// members "watch" and "last_report" (null unless set).
struct FolderFound {
    cli::FolderStatus status;
    nlohmann::ordered_json watch;
    nlohmann::ordered_json last_report;
};

// The id a lock's holder wrote, as a JSON number; null when it is not one.
nlohmann::ordered_json pid_json(std::string_view text) {
    std::uint64_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return nullptr;
    return pid;
}

std::expected<FolderFound, int> look_at_folder(const std::string& dir) {
    auto dirs = find_git_dirs(platform::path_from_text(dir));
    if (!dirs) {
        std::cerr << "qev-sync: " << dir << " is not the top of a git work tree\n";
        return std::unexpected(exit_git_failed);
    }
    // The report before the lock: a watch that starts in between then
    // counts as another one than the report's, which it is.
    const fs::path kept_file = last_report_file(*dirs);
    std::optional<nlohmann::ordered_json> kept;
    if (auto content = platform::read_file(kept_file)) {
        auto parsed = nlohmann::ordered_json::parse(*content, nullptr, false);
        if (parsed.is_object() && parsed.contains("pid") && parsed["pid"].is_number_unsigned() &&
            parsed.contains("report") && cli::report_from_json(parsed["report"])) {
            kept = std::move(parsed);
        } else {
            std::cerr << "qev-sync: " << platform::path_to_text(kept_file) << " holds no report of qev-sync's\n";
            return std::unexpected(exit_git_failed);
        }
    } else if (content.error() != std::errc::no_such_file_or_directory) {
        std::cerr << "qev-sync: cannot read " << platform::path_to_text(kept_file) << ": " << content.error().message()
                  << '\n';
        return std::unexpected(exit_git_failed);
    }
    auto holder = repository_lock_holder(platform::path_from_text(dir));
    if (!holder) {
        std::cerr << "qev-sync: cannot tell whether a qev-sync holds " << dir << ": " << holder.error().message()
                  << '\n';
        return std::unexpected(exit_git_failed);
    }

    FolderFound found;
    if (*holder) {
        std::string pid = std::string(text::trim(text::decode_utf8_lossy(**holder)));
        found.status.holder = pid;
        found.watch = {{"pid", pid_json(pid)}};
    }
    if (kept) {
        const std::string pid = std::to_string((*kept)["pid"].get<std::uint64_t>());
        const bool running = found.status.holder == pid;
        found.status.last_report = cli::FolderStatus::KeptReport{*cli::report_from_json((*kept)["report"]), running};
        found.last_report = {{"pid", (*kept)["pid"]}, {"running", running}, {"report", (*kept)["report"]}};
    }
    return found;
}

int run_status(const Request& request) {
    SyncSettings settings = load_sync_settings();
    std::optional<FolderFound> folder;
    if (request.folder) {
        auto found = look_at_folder(*request.folder);
        if (!found) return found.error();
        folder = std::move(*found);
    }
    if (request.json) {
        // The record in the layout settings.json is written in; with -C,
        // beside what the work tree shows, so that without it the output
        // stays what scripts read.
        nlohmann::ordered_json record = sync_settings_to_json(settings);
        nlohmann::ordered_json json =
            folder ? nlohmann::ordered_json{{"sync", record}, {"watch", folder->watch}, {"last_report", folder->last_report}}
                   : record;
        std::cout << json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        return 0;
    }
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::cout << cli::status_summary(settings, settings_path(), now,
                                     folder ? std::optional(folder->status) : std::nullopt);
    return 0;
}

int run_paths(const Request&) {
    // Both are resolved before anything is printed, so a stop leaves no half output.
    std::string home = platform::path_to_text(home_dir());
    std::string settings = platform::path_to_text(settings_path());
    std::cout << "home: " << home << '\n' << "settings: " << settings << '\n';
    return 0;
}

// SECONDS as git --timeout takes them.
std::string seconds_check(const std::string& text) {
    if (parse_seconds(text)) return {};
    return "not a number of seconds above 0 and at most 1000000000: " + text;
}

void add_branch_and_dir(CLI::App& command, Request& request) {
    command.add_option("branch", request.branch, "Branch to sync with origin")->required()->type_name("BRANCH");
    command.add_option("-C", request.dir, "Working directory of the clone (default: .)")->type_name("DIR");
}

void add_timeout(CLI::App& command, std::string& timeout, const std::string& default_seconds) {
    command
        .add_option("--timeout", timeout,
                    "Time limit of each git step in seconds, decimals allowed (default: " + default_seconds + ")")
        ->type_name("SECONDS")
        ->check(seconds_check);
}

void add_home(CLI::App& command, Request& request) {
    command.add_option("--home", request.home, "Home directory of the sync record, as QEV_HOME names it")
        ->type_name("DIR")
        ->check(CLI::Validator(
            [](std::string& dir) { return dir.empty() ? std::string("an empty value names no directory") : std::string{}; },
            ""));
}

// The problem in one style whatever CLI11 called it: a word it did not know
// is named, as "unknown option: -f" (CLI11 would report a missing argument
// first), and its own sentences start in lower case.
std::string usage_problem(const CLI::App& app, const CLI::ParseError& error) {
    std::vector<std::string> unknown = app.remaining(true);
    std::erase(unknown, "--");
    bool unknown_first = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr ||
                         dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr;
    if (unknown_first && !unknown.empty()) {
        const std::string& word = unknown.front();
        bool option = word.size() > 1 && word.starts_with('-');
        if (app.get_subcommands().empty() && !option) return "unknown subcommand: " + word;
        return (option ? "unknown option: " : "unexpected argument: ") + word;
    }
    std::string problem = error.what();
    for (char& c : problem) {
        if (c == '\n') c = ' ';
    }
    // "-C: 1 required DIR missing"
    static const std::regex missing_value("(\\S+): 1 required (\\S+) missing");
    std::smatch value;
    if (std::regex_match(problem, value, missing_value)) return value[1].str() + " needs " + value[2].str();
    if (problem.size() > 1 && std::isupper(static_cast<unsigned char>(problem[0])) &&
        !std::isupper(static_cast<unsigned char>(problem[1]))) {
        problem[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(problem[0])));
    }
    return problem;
}

// One line naming the problem, then where the usage of the command (or of
// the subcommand it concerns) is.
int usage_error(const CLI::App& app, const std::string& problem) {
    std::string command = "qev-sync";
    for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    std::cerr << "qev-sync: " << problem << '\n' << "Run '" << command << " --help' for usage.\n";
    return exit_usage;
}

// After every subcommand's options: what a script or a service manager
// needs beyond them.
const char* const help_footer = R"(Exit codes:
  0      done
  1      git or the repository failed (a push rejected, not a work tree, the
         tree removed)
  2      bad usage: an unknown option, a refused branch name, a home that
         cannot be made
  70     internal failure: the library could not go on (a thread that cannot
         start)
  74     standard output could not be written (a full disk, a closed stream)
  75     temporary: the retry time has not come, another qev-sync holds the
         repository, or the tree cannot be watched; try again later
  128+N  ended by signal N (130 for Ctrl-C, 143 for SIGTERM); in a pipeline
         whose reader is gone qev-sync dies of SIGPIPE (141), as most tools do

Environment:
  QEV_HOME       home directory of the sync record (settings.json); --home DIR
                 sets it for one run
  LOCALAPPDATA   without QEV_HOME: LOCALAPPDATA/qev
  USERPROFILE    without those: USERPROFILE/AppData/Local/qev
  XDG_DATA_HOME  without those, not on Windows: XDG_DATA_HOME/qev (an absolute
  HOME           path), else HOME/.local/share/qev
  An empty variable counts as unset.

Examples:
  qev-sync sync main -C ~/notes            pull, then push, once
  qev-sync watch main -C ~/notes --commit  keep ~/notes in step until stopped
  qev-sync push main --timeout 120         give a slow remote two minutes
  qev-sync status --home ~/.local/state/qev-notes
  qev-sync status -C ~/notes               is a watch keeping ~/notes in step?
)";

int run(int argc, char** argv) {
    // Before any thread starts, so that every thread leaves the signals to it.
    auto stop_signals = platform::StopSignals::install();
    if (!stop_signals) {
        std::cerr << "qev-sync: cannot watch for signals: " << stop_signals.error().message() << '\n';
        return exit_internal;
    }
    Request request;
    request.stop = stop_signals->token();
    CLI::App app{"Keep a git working directory in step with its remote \"origin\"."};
    app.name("qev-sync");
    app.set_version_flag("--version", "qev-sync " QEV_SYNC_VERSION);
    app.require_subcommand(1);

    using Action = int (*)(const Request&);
    std::vector<std::pair<CLI::App*, Action>> actions;

    auto* git_command = app.add_subcommand("git", "Run git with a time limit and print its output");
    git_command->add_option("--timeout", request.timeout, "Time limit in seconds, decimals allowed (default: 30)")
        ->type_name("SECONDS")
        ->check(seconds_check);
    git_command->add_option("ARG", request.git_args, "Arguments for git, after --")->required();
    actions.emplace_back(git_command, run_git_command);

    auto* push_command = app.add_subcommand("push", "Push BRANCH to origin");
    add_branch_and_dir(*push_command, request);
    add_timeout(*push_command, request.timeout, "30");
    actions.emplace_back(push_command, run_push);

    auto* pull_command = app.add_subcommand("pull", "Stash local work, fetch BRANCH and rebase onto origin/BRANCH");
    add_branch_and_dir(*pull_command, request);
    add_timeout(*pull_command, request.timeout, "30");
    actions.emplace_back(pull_command, run_pull);

    auto* sync_command = app.add_subcommand("sync", "Pull, then push, unless the retry time has not come");
    add_branch_and_dir(*sync_command, request);
    add_timeout(*sync_command, request.timeout, "30");
    sync_command->add_flag("--force", request.force, "Sync even before the retry time");
    actions.emplace_back(sync_command, run_sync);

    auto* recover_command = app.add_subcommand("recover", "Abort a rebase an earlier run left half done");
    recover_command->add_option("-C", request.dir, "Working directory of the clone (default: .)")->type_name("DIR");
    add_timeout(*recover_command, request.abort_timeout, "5");
    actions.emplace_back(recover_command, run_recover);

    auto* watch_command = app.add_subcommand("watch", "Keep BRANCH in step with origin until stopped");
    add_branch_and_dir(*watch_command, request);
    add_timeout(*watch_command, request.timeout, "30");
    watch_command->add_option("--interval", request.interval, "Seconds between checks of the remote (default: 300)")
        ->type_name("SECONDS")
        ->check(seconds_check);
    watch_command->add_option("--quiet", request.quiet, "Seconds without changes before a sync (default: 2)")
        ->type_name("SECONDS")
        ->check(seconds_check);
    auto* commit_flag =
        watch_command->add_flag("--commit", request.commit, "Commit local changes (git add -A) instead of waiting");
    watch_command->add_option("--message", request.message, "Message of those commits")
        ->type_name("TEXT")
        ->needs(commit_flag);
    watch_command
        ->add_option("--exclude", request.leave_out,
                     "A file-name pattern whose new files the commits leave out, beside editors' swap, backup "
                     "and lock files (repeatable)")
        ->type_name("PATTERN")
        ->needs(commit_flag)
        ->check(CLI::Validator(
            [](std::string& pattern) {
                return pattern.find('/') == std::string::npos && !pattern.empty()
                           ? std::string{}
                           : std::string("a file-name pattern has no \"/\" and is not empty");
            },
            ""));
    watch_command->add_flag("--json", request.json, "One JSON object per report");
    actions.emplace_back(watch_command, run_watch);

    auto* status_command = app.add_subcommand("status", "Show the sync record, and with -C a clone's watch");
    status_command->add_option("-C", request.folder, "A clone to show too: whether a watch holds it, and its last report")
        ->type_name("DIR");
    status_command->add_flag("--json", request.json,
                             "Print the record as JSON (with -C: as \"sync\", beside \"watch\" and \"last_report\")");
    actions.emplace_back(status_command, run_status);

    auto* paths_command = app.add_subcommand("paths", "Show the home directory and the settings file");
    actions.emplace_back(paths_command, run_paths);

    for (auto [command, action] : actions) {
        add_home(*command, request);
        command->footer(help_footer);
    }
    app.footer(help_footer);

    try {
        // CLI11 takes the arguments last to first.
        std::vector<std::string> arguments = platform::program_arguments(argc, argv);
        std::reverse(arguments.begin(), arguments.end());
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
        return usage_error(app, usage_problem(app, error));
    }

    // Before anything reads the home directory.
    if (request.home) {
        if (auto set = platform::env_set("QEV_HOME", *request.home); !set) {
            std::cerr << "qev-sync: cannot set QEV_HOME: " << set.error().message() << '\n';
            return exit_internal;
        }
    }
    // A home that cannot be made is how the command was set up, not a
    // fault: found before anything else, it is told apart from the
    // library's other stops. git alone keeps no record.
    if (!git_command->parsed()) {
        try {
            (void)home_dir();
        } catch (const std::exception& stop) {
            std::cerr << "qev-sync: " << stop.what() << '\n';
            return exit_usage;
        }
    }

    // The library's stops: a refused branch name is bad usage; anything
    // else (a watchdog thread that cannot start) is a fault of its own.
    try {
        for (auto [command, action] : actions) {
            if (!command->parsed()) continue;
            int code = action(request);
            // Whatever the action made of it, a stop request ends the
            // program as the signal would have.
            if (int sig = stop_signals->signal(); sig != 0) return exit_signalled_base + sig;
            return code;
        }
    } catch (const std::invalid_argument& refused) {
        std::cerr << "qev-sync: " << refused.what() << '\n';
        return exit_usage;
    } catch (const std::exception& stop) {
        std::cerr << "qev-sync: internal failure: " << stop.what() << '\n';
        return exit_internal;
    }
    return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
    platform::take_over_process();
    // Output that did not all reach its reader fails the run, whatever the
    // command made of it: a script would read a cut-short answer.
    cli::CheckedOutput output;
    // Every line printed, CLI11's included, goes through the standard
    // streams, which this sends to a console as UTF-16 where they are one.
    platform::ConsoleText console_text;
    int code = run(argc, argv);
    if (auto failed = output.finish()) {
        std::cerr << "qev-sync: cannot write output: " << failed->message() << '\n';
        if (code == 0) return exit_output_failed;
    }
    return code;
}
