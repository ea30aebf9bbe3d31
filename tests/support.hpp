// What the unit tests share: private temporary directories, environment
// changes that undo themselves, and fake_git put first on PATH as "git".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/tree_watch.hpp"
#include "roundtrip/common/sync_fixtures.hpp"

namespace qev::test {

// The platform's temporary directory for a test: one that cannot be made
// fails the test at once, and `dir / "name"` names what goes in it.
class TempDir : public platform::TempDir {
public:
    TempDir();
    std::filesystem::path operator/(std::string_view name) const { return path() / name; }
};

// Sets (or, with nullopt, removes) an environment variable and puts the
// previous state back on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A directory holding "git" as a link to fake_git, put first on PATH (or,
// with only = true, as the whole PATH) while the object lives.
class FakeGitOnPath {
public:
    explicit FakeGitOnPath(bool only = false);
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

// A path as the text the library puts on git's command line.
inline std::string text_of(const std::filesystem::path& path) { return platform::path_to_text(path); }

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view content);


// The runs a fake git logged to $FAKE_GIT_LOG, each as its list of arguments.
std::vector<std::vector<std::string>> logged_runs(const std::filesystem::path& log);

// A bare remote and two clones of it in a private directory, with git's own
// configuration and the tool's home (QEV_HOME) kept inside it. create() needs
// a real git; the environment is private from construction on.
class GitSandbox {
public:
    GitSandbox();
    // The remote with one commit on `branch`, cloned as `a` and `b`.
    void create();

    // The verification program's fixtures: each stops the test on failure.
    static roundtrip::GitOutcome run(const std::filesystem::path& dir, const roundtrip::GitArgs& args) {
        return roundtrip::git_in(dir, args);
    }
    static std::string git(const std::filesystem::path& dir, const roundtrip::GitArgs& args) {
        return roundtrip::git_stdout(dir, args);
    }
    static void commit(const std::filesystem::path& dir, const std::string& file, std::string_view content,
                       const std::string& message) {
        roundtrip::commit_file(dir, file, content, message);
    }

    // A rebase in `dir` left stopped on a conflict with a commit of b's, as
    // an earlier run cut short leaves it.
    void leave_stopped_rebase(const std::filesystem::path& dir);

    TempDir root;
    std::filesystem::path qev_home_dir = root / "qev-home";
    std::filesystem::path remote = root / "remote.git";
    std::filesystem::path a = root / "a";
    std::filesystem::path b = root / "b";
    std::string branch;

private:
    ScopedEnv qev_home_;
    ScopedEnv home_;
    ScopedEnv xdg_;
    ScopedEnv no_system_;
    ScopedEnv global_;
};

#ifndef _WIN32
// A TCP server on 127.0.0.1 for git to reach: each connection is handed to
// `serve` on the listener's own thread, and stays open until the listener
// goes when `serve` says so (a server that never answers), or is closed at
// once otherwise.
class LoopbackListener {
public:
    explicit LoopbackListener(std::function<bool(int connection)> serve);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    std::size_t accepted();

private:
    std::function<bool(int)> serve_;
    int socket_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::size_t accepted_ = 0;
    std::vector<int> held_;
    std::thread thread_;
};

#endif

// A "git" that logs every run to log() in fake_git's form, runs the bash
// text in $QEV_GIT_FAULT (when set; the real git is "$real" there) to force a
// fault, and then hands over to the real git. On POSIX it is first on PATH.
// Under Wine, where git is the host's reached through the forwarder, the
// host's broker runs it in place of git (see tests/host_git).
class LoggingGitOnPath {
public:
    LoggingGitOnPath();
    const std::filesystem::path& log() const { return log_; }
    // The runs since the last clear(), each as its list of arguments.
    std::vector<std::vector<std::string>> runs() const;
    // Each run's git subcommand: its first word after -C DIR and the options.
    std::vector<std::string> subcommands() const;
    void clear() const;

private:
    TempDir dir_;
    std::filesystem::path log_ = dir_ / "git.log";
    std::optional<ScopedEnv> route_;
    std::optional<ScopedEnv> log_env_;
};

// A path as a shell text in $QEV_GIT_FAULT names it: under Wine the host's
// path, as the fault runs on the host.
std::string shell_text(const std::filesystem::path& path);

// Whether the process is gone, or a zombie that has let go of everything it
// held. A process id of the host's under Wine (a fault's $$), read through
// Wine's mapping of the host's root.
bool process_ended(int pid);

// Whether a git that a fault left hanging (its id from the shell's $$) is
// gone once its caller's run of it is over: at once on POSIX. Under Wine the
// host's broker ends it when the forwarder goes, a moment after, so this
// waits up to 10 s.
bool hung_git_ended(int pid);

#ifndef _WIN32
// A LoopbackListener's `serve` that answers every HTTP request with 404 and
// "Repository not found.", as a hosting service does for a repository that
// does not exist.
bool answer_not_found(int connection);

// A LoopbackListener's `serve` that answers every HTTP request with 401 and
// "WWW-Authenticate: Basic", as a host does for a private repository asked
// for without credentials, or with ones it refuses.
bool answer_unauthorized(int connection);

// The inotify watches this process holds, over all its inotify descriptors.
std::size_t watches_held();

// Moves this process into a user namespace of its own, with root mapped to
// the caller, and into the namespaces `more` names (CLONE_NEWNS...): there
// it may lower its own inotify limits and mount where the tests write,
// and nothing outlives it. False when the system does not allow it. For a
// child process made to end with the test.
bool enter_user_namespace(int more = 0);

// Gives up what lets root past a directory's mode, so that a child run as
// root meets permissions as anyone else does.
bool drop_permission_override();

// Writes `text` to a file of /proc, in one write; whether it took.
bool write_proc(const char* path, const std::string& text);

// From here on, the system call numbered `call` fails with `error` in this
// process and every process it starts, as a sandbox, an old kernel or a
// failing disk would make it; false when the filter cannot be installed.
// For a child process made to end with the test.
bool fail_system_call(long call, int error);

// What one rule of a seccomp filter does to the system call numbered `call`
// when the low 32 bits of its argument number `arg`, masked with `mask`,
// equal `value` (whatever its arguments, with a mask of 0): it fails with
// `error`, or with trace_call it stops for the tracer of run_on_kernel.
struct SyscallRule {
    long call;
    int error;
    unsigned arg = 0;
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
};
inline constexpr int trace_call = -1;

// A kernel, or a sandbox, as the runner meets it: the calls it lacks or
// refuses, and whether clone ignores CLONE_PIDFD (before 5.2), which a
// tracer stands in for by clearing the flag.
struct KernelRow {
    const char* name;
    std::vector<SyscallRule> rules;
    bool ignores_clone_pidfd = false;
};

// The kernels git's runner must work on, the running one first.
const std::vector<KernelRow>& kernel_rows();

// Runs body in a child process as on `row` and returns what it returned,
// "" meaning success; or why it did not end within `bound` (it is killed
// then) or could not be set up.
std::string run_on_kernel(const KernelRow& row, const std::function<std::string()>& body,
                          std::chrono::seconds bound = std::chrono::seconds(60));
#endif

// The process id a fake git wrote to `file` (its "pid", "escape" and
// "helper" commands), once the file is there; -1 when it does not come
// within 30 s.
int pid_in_file(const std::filesystem::path& file);

// Shell text for $QEV_GIT_FAULT that writes the shell's pid (or another,
// such as "$PPID") to `file` whole, for pid_in_file.
std::string write_pid(const std::filesystem::path& file, const std::string& pid = "$$");

// Windows starts no shell script as a program and names no home directory
// beyond LOCALAPPDATA and USERPROFILE; tests that rely on either skip there.
#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif
// Separates the entries of PATH.
inline constexpr char path_list_separator = on_windows ? ';' : ':';

// Wine watches a subtree one directory at a time, and takes in a directory
// that was there before the watch, or was moved into the tree, only once
// something opens it; Windows and Linux watch the whole subtree. On Windows
// this opens every directory below `tree`, top down, as Explorer or git
// would, so the same cases run under Wine; elsewhere it does nothing.
void open_every_folder(const std::filesystem::path& tree);

// Due times for a watch's wait: only a change that was missed runs
// long_after() out, on however loaded a machine; a change that does not
// count shows as shortly() passing first.
std::chrono::system_clock::time_point long_after();
std::chrono::system_clock::time_point shortly();

// Whether the tests run under Wine, where some of Windows' behaviour is not
// there to be seen.
bool under_wine();

}  // namespace qev::test

namespace qev::platform {
// Names a wake-up in a failed expectation.
void PrintTo(Wake wake, std::ostream* out);
}  // namespace qev::platform
