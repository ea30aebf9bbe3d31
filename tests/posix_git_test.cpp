// The runner's POSIX specifics: which descriptors git inherits, that no
// child is left unreaped, that processes holding git's pipes do not hold the
// call, how a tree is ended, and what git is shielded from (the caller's
// terminal, the current directory on PATH, a host that reaps or dies).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "run_git_fixture.hpp"
#include "support.hpp"

namespace {

using namespace qev::test::runner_tests;

// A killed process takes a moment to finish dying after its pipes close.
bool process_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!qev::test::process_ended(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Kills a process a test left running on purpose, whatever the outcome.
class KillAtEnd {
public:
    explicit KillAtEnd(std::filesystem::path pid_file) : pid_file_(std::move(pid_file)) {}
    ~KillAtEnd() {
        if (std::filesystem::exists(pid_file_)) ::kill(std::stoi(qev::test::read_text(pid_file_)), SIGKILL);
    }
    KillAtEnd(const KillAtEnd&) = delete;
    KillAtEnd& operator=(const KillAtEnd&) = delete;

private:
    std::filesystem::path pid_file_;
};

struct HolderCase {
    const char* name;
    const char* streams;  // which of git's standard streams the escaped process keeps
    Args then;            // what git does after starting it
    bool with_input;
    std::chrono::nanoseconds limit;
    GitResult expected;
};

TEST_F(RunGit, ProcessesThatLeftGitsGroupDoNotHoldTheCall) {
    // The escaped process keeps its streams for a minute, beyond the reach of
    // a signal to git's group; the call must end with git, or at its limit.
    const std::string input(1 << 20, 'x');  // more than a pipe holds, never read
    const HolderCase cases[] = {
        {"stdout after success", "o", {"out", "done", "exit", "0"}, false, 30s, "done"},
        {"stderr after failure", "e", {"err", "bad", "exit", "3"}, false, 30s,
         std::unexpected(git_error::Nonzero{"bad"})},
        {"stdin with unread input", "i", {"exit", "0"}, true, 30s, ""},
        {"all three with unread input", "ioe", {"out", "done"}, true, 30s, "done"},
        {"stdout past the limit", "o", {"sleep", "60000"}, false, 300ms, std::unexpected(git_error::Timeout{})},
        {"all three past the limit", "ioe", {"sleep", "60000"}, true, 300ms,
         std::unexpected(git_error::Timeout{})},
    };
    for (const auto& c : cases) {
        qev::test::TempDir dir;
        KillAtEnd escaped(dir / "escaped.pid");
        Args args{"escape", c.streams, "60000", (dir / "escaped.pid").string()};
        args.insert(args.end(), c.then.begin(), c.then.end());
        auto start = std::chrono::steady_clock::now();
        auto result = run_git(args, c.with_input ? std::optional<std::string_view>(input) : std::nullopt, c.limit);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name << ": waited for the escaped process";
        EXPECT_EQ(result, c.expected) << c.name;
    }
}

struct EndingCase {
    const char* name;
    Args script;
};

TEST_F(RunGit, TreePastItsLimitGetsSigtermThenSigkill) {
    // git removes its lock files on SIGTERM; a program that ignores SIGTERM
    // must still end.
    qev::test::TempDir dir;
    const auto lock = dir / "index.lock";
    const auto pid_file = dir / "git.pid";
    const EndingCase cases[] = {
        {"cleans up on SIGTERM", {"pid", pid_file.string(), "trap-term", lock.string(), "sleep", "60000"}},
        {"ignores SIGTERM", {"pid", pid_file.string(), "ignore-term", "sleep", "60000"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(pid_file);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(git(c.script, 300ms), std::unexpected(GitError{git_error::Timeout{}})) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
        pid_t pid = qev::test::pid_in_file(pid_file);
        EXPECT_TRUE(process_gone(pid)) << c.name << ": git " << pid << " survived";
    }
    EXPECT_FALSE(std::filesystem::exists(lock)) << "git was not given the chance to remove its lock";
}

// Runs body in a forked child and reports its exit code, or -1 when it has
// not ended within the bound (it is killed then).
template <class Body>
int in_child_process(Body body, std::chrono::seconds bound = 30s) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST_F(RunGit, PromptOnTheCallersTerminalFailsAtOnce) {
    // The caller runs on a pseudo-terminal that is its controlling terminal;
    // a git that prompts there would be stopped until the limit.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string terminal = ::ptsname(master);
    int code = in_child_process([&] {
        ::setsid();
        int slave = ::open(terminal.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return 10;
        auto result = git({"tty"}, 60s);
        return result == std::unexpected(GitError{git_error::Nonzero{"fake_git: no terminal to prompt on\n"}}) ? 0 : 1;
    });
    ::close(master);
    EXPECT_EQ(code, 0) << "10: no terminal for the test, 1: git reached the terminal, -1: the call hung";
}

struct PathCase {
    const char* name;
    std::string path;
    GitResult expected;
};

TEST(RunGitPath, EntriesThatAreNotAbsoluteAreSkipped) {
    // The current directory holds a planted "git", as a synced repository
    // could; only the fake git in an absolute entry may run.
    qev::test::TempDir fake_dir;
    std::filesystem::create_symlink(QEV_FAKE_GIT, fake_dir / "git");
    qev::test::TempDir work;
    qev::test::write_text(work / "git", "#!/bin/sh\necho planted\n");
    std::filesystem::permissions(work / "git", std::filesystem::perms::owner_all);
    std::filesystem::create_directory(work / "sub");
    const std::string real = fake_dir.path().string();
    const GitResult found = "git version 0.0.0.fake";
    const GitResult none = std::unexpected(git_error::SpawnFailed{});
    const PathCase cases[] = {
        {"empty entry first", ":" + real, found},
        {"dot first", ".:" + real, found},
        {"relative entry first", "sub/..:" + real, found},
        {"trailing colon", "/nonexistent:", none},
        {"dot alone", ".", none},
        {"empty", "", none},
        {"dot slash", "./", none},
    };
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    for (const auto& c : cases) {
        qev::test::ScopedEnv path("PATH", c.path);
        EXPECT_EQ(git({"--version"}), c.expected) << c.name << ": PATH=" << c.path;
    }
    std::filesystem::current_path(previous);
}

TEST_F(RunGit, NoDescriptorLeaksWhenCloseRangeFails) {
    // A seccomp filter in a child process makes close_range fail as an old
    // kernel or a sandbox would; descriptors must be closed all the same.
    for (int error : {ENOSYS, EPERM}) {
        int code = in_child_process([&] {
            if (!qev::test::fail_system_call(__NR_close_range, error)) return 10;
            if (::syscall(SYS_close_range, 1000U, 1000U, 0U) == 0 || errno != error) return 11;
            int leaky = ::dup(0);
            if (leaky < 3) return 12;
            return git({"fds"}) == "0 1 2" ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << std::strerror(error) << ": 1 means a descriptor leaked";
    }
}

// ---- Kernels and sandboxes without pidfds or close_range -----------------------------

std::string shown(const GitResult& result) { return result ? '"' + *result + '"' : qev::to_string(result.error()); }

// "" once every process whose id is in the files has ended.
std::string all_ended(std::initializer_list<std::filesystem::path> pid_files) {
    for (const auto& file : pid_files) {
        pid_t pid = qev::test::pid_in_file(file);
        if (pid <= 0) return file.filename().string() + " never written";
        if (!process_gone(pid)) return "process " + std::to_string(pid) + " outlived the call";
    }
    return "";
}

TEST_F(RunGit, EndsAndStopsGitOnEveryKernel) {
    qev::test::TempDir dir;
    const auto git_pid = dir / "git.pid";
    const auto helper_pid = dir / "helper.pid";
    struct Check {
        const char* name;
        std::function<std::string()> body;
    };
    const Check checks[] = {
        {"--version",
         [] {
             auto result = git({"--version"});
             return result == "git version 0.0.0.fake" ? "" : "got " + shown(result);
         }},
        {"a sleeping git past a 0.5 s limit",
         [&] {
             auto start = std::chrono::steady_clock::now();
             auto result = git({"pid", git_pid.string(), "helper", "60000", helper_pid.string(), "sleep", "60000"}, 500ms);
             if (result != std::unexpected(GitError{git_error::Timeout{}})) return "got " + shown(result);
             if (std::chrono::steady_clock::now() - start > 20s) return std::string("waited for git");
             return all_ended({git_pid, helper_pid});
         }},
        {"a process that left git's group with its output",
         [&] {
             auto start = std::chrono::steady_clock::now();
             auto result = git({"escape", "o", "60000", helper_pid.string(), "out", "done"});
             if (std::chrono::steady_clock::now() - start > 20s) return std::string("waited for the escaped process");
             return result == "done" ? "" : "got " + shown(result);
         }},
        {"a stop request",
         [&] {
             std::stop_source stop;
             std::jthread requester([&](std::stop_token finished) {
                 while (!std::filesystem::exists(git_pid) && !finished.stop_requested()) {
                     std::this_thread::sleep_for(5ms);
                 }
                 stop.request_stop();
             });
             auto result = run_git({{"pid", git_pid.string(), "sleep", "60000"}}, std::nullopt, 60s, stop.get_token());
             if (result != std::unexpected(qev::Cancelled{})) return std::string("not cancelled");
             return all_ended({git_pid});
         }},
    };
    for (const auto& row : qev::test::kernel_rows()) {
        for (const auto& check : checks) {
            std::filesystem::remove(git_pid);
            std::filesystem::remove(helper_pid);
            KillAtEnd git_left(git_pid), helper_left(helper_pid);
            EXPECT_EQ(qev::test::run_on_kernel(row, check.body), "") << row.name << ", " << check.name;
        }
    }
}

TEST_F(RunGit, DescriptorAboveTheSoftLimitIsNotInherited) {
    // A host that raised its limit, opened a descriptor high up and lowered
    // the limit again.
    for (const auto& row : qev::test::kernel_rows()) {
        std::string outcome = qev::test::run_on_kernel(row, [] {
            constexpr int high = 1000;
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= high) return std::string("hard limit too low");
            rlimit raised{high + 1, limit.rlim_max};
            int opened = ::open("/dev/null", O_RDONLY);
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || ::dup2(opened, high) != high) return std::string("no high descriptor");
            ::close(opened);
            rlimit lowered{64, limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return std::string("the limit stayed");
            auto fds = git({"fds"});
            return fds == "0 1 2" ? "" : "git had " + shown(fds);
        });
        EXPECT_EQ(outcome, "") << row.name;
    }
}

TEST_F(RunGit, NoDescriptorLeaksWithoutCloseRangeOrProc) {
    // /proc hidden under an empty file system in a mount namespace of the
    // child's own: the descriptors are closed one by one up to the limit.
    if (qev::test::under_sanitizer) GTEST_SKIP() << "the sanitizer's runtime in the fake git needs /proc";
    const auto& rows = qev::test::kernel_rows();
    auto no_close_range = std::find_if(rows.begin(), rows.end(), [](const auto& row) {
        return std::string_view(row.name) == "5.4 to 5.8";
    });
    ASSERT_NE(no_close_range, rows.end());
    std::string outcome = qev::test::run_on_kernel(*no_close_range, [] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("skip: no mount namespace here");
        }
        if (std::filesystem::exists("/proc/self/fd")) return std::string("/proc is still there");
        int leaky = ::open("/dev/null", O_RDONLY);
        if (leaky < 3) return std::string("no descriptor to leak");
        auto seen = git({"handle", std::to_string(leaky)});
        return seen == "closed" ? "" : "git had descriptor " + std::to_string(leaky) + ": " + shown(seen);
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "");
}

TEST_F(RunGit, NoGitRunsWhenTheWatchdogCannotStart) {
    // As under RLIMIT_NPROC or a cgroup's pids.max: glibc makes a thread with
    // clone3, or with clone and CLONE_THREAD where clone3 is missing. No
    // signal reaches git here either, so a git that started runs to its end
    // and is seen in the log.
    const qev::test::KernelRow no_threads{"no thread can be made",
                                          {{__NR_clone3, ENOSYS},
                                           {__NR_clone, EAGAIN, 0, CLONE_THREAD, CLONE_THREAD},
                                           {__NR_kill, EPERM},
                                           {__NR_pidfd_send_signal, EPERM}}};
    qev::test::TempDir dir;
    const auto log = dir / "runs.log";
    qev::test::ScopedEnv logging("FAKE_GIT_LOG", log.string());
    std::string outcome = qev::test::run_on_kernel(no_threads, [] {
        try {
            return "returned " + shown(git({"out", "ran"}));
        } catch (const std::runtime_error& error) {
            return std::string(error.what()) == "failed to spawn thread" ? "" : "threw " + std::string(error.what());
        }
    });
    EXPECT_EQ(outcome, "");
    EXPECT_FALSE(std::filesystem::exists(log)) << "git ran";
}

struct PromptCase {
    const char* name;
    std::optional<std::string> callers;
    std::string seen;
};

TEST_F(RunGit, GitPromptsAreOffUnlessTheCallerSetsThem) {
    const PromptCase cases[] = {
        {"unset", std::nullopt, "0"},
        {"set to 1", "1", "1"},
        {"set empty", "", ""},
    };
    for (const auto& c : cases) {
        qev::test::ScopedEnv prompt("GIT_TERMINAL_PROMPT", c.callers);
        EXPECT_EQ(git({"env", "GIT_TERMINAL_PROMPT"}), c.seen) << c.name;
    }
}

TEST(RunGitArguments, NulInAnArgumentNeverStartsGit) {
    qev::test::FakeGitOnPath fake;
    qev::test::TempDir dir;
    const auto pid_file = dir / "git.pid";
    const Args cases[] = {
        {"pid", pid_file.string(), std::string("a\0b", 3)},
        {std::string("\0", 1), "pid", pid_file.string()},
    };
    for (const auto& args : cases) {
        EXPECT_EQ(git(args), std::unexpected(GitError{git_error::SpawnFailed{}}));
    }
    EXPECT_FALSE(std::filesystem::exists(pid_file)) << "git started";
}

// Every kill() the runner makes, to see that none follows the reaping.
std::mutex kills_mutex;
std::vector<std::pair<pid_t, int>> kills;

}  // namespace

extern "C" int kill(pid_t pid, int sig) noexcept {
    {
        std::lock_guard lock(kills_mutex);
        kills.emplace_back(pid, sig);
    }
    return static_cast<int>(::syscall(SYS_kill, pid, sig));
}

namespace {

struct ReaperCase {
    const char* name;
    bool ignore_sigchld;  // otherwise a host thread reaps every child
};

TEST_F(RunGit, ChildReapedByTheHostIsNeverSignalled) {
    const ReaperCase cases[] = {{"SIGCHLD ignored", true}, {"host thread reaps", false}};
    for (const auto& c : cases) {
        qev::test::TempDir dir;
        const auto pid_file = dir / "git.pid";
        struct sigaction ignore{}, previous{};
        ignore.sa_handler = SIG_IGN;
        std::atomic<bool> stop{false};
        std::thread reaper;
        if (c.ignore_sigchld) {
            ::sigaction(SIGCHLD, &ignore, &previous);
        } else {
            reaper = std::thread([&] {
                while (!stop.load()) {
                    if (::waitpid(-1, nullptr, 0) < 0) std::this_thread::sleep_for(1ms);
                }
            });
        }
        {
            std::lock_guard lock(kills_mutex);
            kills.clear();
        }
        // git exits at once; the host has taken its status by the time the
        // runner asks for it (at the latest once git's output is read).
        auto result = git({"pid", pid_file.string(), "sleep", "100", "out", "x"});
        if (c.ignore_sigchld) {
            ::sigaction(SIGCHLD, &previous, nullptr);
        } else {
            stop.store(true);
            reaper.join();
        }
        // A reaper thread may lose the race for the status to the runner.
        const GitResult reaped = std::unexpected(git_error::Io{std::error_code(ECHILD, std::system_category())});
        if (c.ignore_sigchld || result != "x") {
            EXPECT_EQ(result, reaped) << c.name;
        }
        pid_t pid = qev::test::pid_in_file(pid_file);
        std::lock_guard lock(kills_mutex);
        for (auto [target, sig] : kills) {
            EXPECT_NE(std::abs(target), pid) << c.name << ": signal " << sig << " after git was reaped";
        }
    }
}

TEST_F(RunGit, GitEndsWhenTheHostDies) {
    qev::test::TempDir dir;
    const auto pid_file = dir / "git.pid";
    pid_t host = ::fork();
    if (host == 0) {
        (void)git({"pid", pid_file.string(), "sleep", "60000"}, 120s);
        ::_exit(0);
    }
    pid_t pid = qev::test::pid_in_file(pid_file);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    ASSERT_GT(pid, 0) << "git never ran";
    EXPECT_TRUE(process_gone(pid)) << "git " << pid << " outlived its host";
}

TEST_F(RunGit, ChildSeesOnlyItsStandardStreams) {
    // A descriptor the embedding program left inheritable must not reach git.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    auto fds = git({"fds"});
    ::close(leaky);
    EXPECT_EQ(fds, "0 1 2");
}

int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(RunGit, LeavesNoDescriptorOrChildBehind) {
    int before = open_descriptor_count();
    for (int i = 0; i < 50; ++i) {
        (void)git({"out", "x"});
        (void)git({"exit", "3"});
        (void)run_git({{"cat-stdin"}}, "input", 30s);
    }
    (void)git({"sleep", "5000"}, 50ms);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "an unreaped child was left";
    EXPECT_EQ(errno, ECHILD);
}

// ---- The real git against remotes that never answer ------------------------------

std::vector<pid_t> living_children() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && state != 'Z' && state != 'X') found.push_back(std::stoi(name));
    }
    return found;
}

// Real git in a private home. The test process becomes a subreaper, so any
// helper git leaves behind is re-parented here, where it can be seen.
class RealGitTimeout : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_EQ(git({"init", "-q", repo_.string()}), "");
    }
    void TearDown() override {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // Fetching from url must end with Timeout at the limit, and nothing git
    // started may outlive the call.
    void expect_timeout_and_nothing_left(const std::string& url) {
        constexpr auto limit = 1s;
        auto start = std::chrono::steady_clock::now();
        auto result = git({"-C", repo_.string(), "fetch", url, "main"}, limit);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, std::unexpected(GitError{git_error::Timeout{}}));
        EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 10s) << "the call waited for git instead of ending it";
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!living_children().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(living_children(), std::vector<pid_t>{}) << "processes outlived the call";
    }

    qev::test::TempDir home_;
    qev::test::ScopedEnv home_env_{"HOME", home_.path().string()};
    qev::test::ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
    qev::test::ScopedEnv no_prompt_{"GIT_TERMINAL_PROMPT", "0"};
    std::filesystem::path repo_ = home_ / "repo";
};

TEST_F(RealGitTimeout, GitProtocolRemoteThatNeverAnswers) {
    // Holds every connection open without a word.
    qev::test::LoopbackListener listener([](int) { return true; });
    expect_timeout_and_nothing_left("git://127.0.0.1:" + std::to_string(listener.port()) + "/repo.git");
    EXPECT_EQ(listener.accepted(), 1u) << "git never reached the listener";
}

TEST_F(RealGitTimeout, SshTransportThatNeverAnswers) {
    // Stands in for ssh: notes its own process id and its parent's (git),
    // then waits forever in place of a server's greeting.
    auto pids = home_ / "ssh.pids";
    auto script = home_ / "silent-ssh";
    qev::test::write_text(script, "#!/bin/sh\necho $$ $PPID > '" + pids.string() + "'\nexec sleep 600\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    qev::test::ScopedEnv ssh("GIT_SSH_COMMAND", script.string());
    expect_timeout_and_nothing_left("ssh://127.0.0.1/srv/repo.git");
    std::istringstream started(qev::test::read_text(pids));
    pid_t ssh_pid = 0, git_pid = 0;
    ASSERT_TRUE(started >> ssh_pid >> git_pid) << "the ssh stand-in never ran";
    EXPECT_NE(git_pid, ::getpid());
    EXPECT_TRUE(process_gone(ssh_pid)) << "ssh stand-in " << ssh_pid << " survived";
    EXPECT_TRUE(process_gone(git_pid)) << "git " << git_pid << " survived";
}

}  // namespace
