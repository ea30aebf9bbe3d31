#include "common/git.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <system_error>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using qev::GitError;
using qev::GitResult;
using qev::run_git;
namespace git_error = qev::git_error;

using Args = std::vector<std::string>;

GitResult git(const Args& args, std::chrono::nanoseconds limit = 30s) {
    return run_git(args, std::nullopt, limit);
}

const std::string fffd = "\xEF\xBF\xBD";

class RunGit : public ::testing::Test {
protected:
    qev::test::FakeGitOnPath fake_git;
};

struct OutcomeCase {
    const char* name;
    Args args;
    GitResult expected;
};

TEST_F(RunGit, ClassifiesWhatGitWroteAndHowItEnded) {
    const OutcomeCase cases[] = {
        {"trims both ends", {"out", "  abc\\r\\n"}, "abc"},
        {"no output", {}, ""},
        {"keeps inner line breaks", {"out", "one\\ntwo\\n"}, "one\ntwo"},
        {"stderr ignored on success", {"err", "warning\\n", "out", "ok"}, "ok"},
        {"invalid stdout bytes", {"out", "a\\xffb\\xe2\\x82"}, "a" + fffd + "b" + fffd},
        {"stderr untrimmed", {"out", "ignored", "err", "fatal: x\\n", "exit", "128"},
         std::unexpected(git_error::Nonzero{"fatal: x\n"})},
        {"exit 1 with nothing said", {"exit", "1"}, std::unexpected(git_error::Nonzero{""})},
        {"invalid stderr bytes", {"err", "\\xc0\\xaf!", "exit", "2"},
         std::unexpected(git_error::Nonzero{fffd + fffd + "!"})},
    };
    for (const auto& c : cases) EXPECT_EQ(git(c.args), c.expected) << c.name;
}

TEST_F(RunGit, PassesArgumentsVerbatimWithoutAShell) {
    const Args awkward = {"args", "two words", "\"quoted\"", "'single'", "$HOME", "`id`", "a;b|c&d",
                          "*", "", "back\\slash\\", "line\nbreak", "\xC3\xA9t\xC3\xA9"};
    std::string expected;
    for (const auto& arg : awkward) expected += arg + '\0';
    EXPECT_EQ(git(awkward), expected);
}

TEST_F(RunGit, SetsNoWorkingDirectory) {
    qev::test::TempDir dir;
    qev::test::write_text(dir / "note.txt", "relative\n");
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto pwd = git({"pwd"});
    auto file = git({"cat-file", "note.txt"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(pwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(file, "relative");
}

TEST_F(RunGit, FeedsStandardInputWhole) {
    std::string text(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(run_git({{"cat-stdin"}}, text, 30s), text);
    EXPECT_EQ(run_git({{"cat-stdin"}}, "", 30s), "");
}

TEST_F(RunGit, StandardInputIsEmptyWithoutText) {
    EXPECT_EQ(git({"cat-stdin"}), "");
}

struct TimeoutCase {
    const char* name;
    Args args;
    std::optional<std::string> stdin_text;
};

TEST_F(RunGit, EndsGitAtItsLimit) {
    const TimeoutCase cases[] = {
        {"silent sleeper", {"sleep", "20000"}, std::nullopt},
        {"wrote output first", {"out", "partial\\n", "err", "half\\n", "sleep", "20000"}, std::nullopt},
        {"would have exited 0", {"sleep", "20000", "exit", "0"}, std::nullopt},
        {"never reads a large input", {"sleep", "20000"}, std::string(8 * 1024 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto result = run_git(c.args, c.stdin_text, 300ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, std::unexpected(GitError{git_error::Timeout{}})) << c.name;
        EXPECT_GE(took, 300ms) << c.name;
        EXPECT_LT(took, 10s) << c.name << ": the call waited for the child instead of ending it";
    }
}

bool process_state_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // A zombie nobody has reaped yet has let go of everything it held.
    char state = line[line.rfind(')') + 2];
    return state == 'Z' || state == 'X';
}

// A killed process takes a moment to finish dying after its pipes close.
bool process_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!process_state_gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST_F(RunGit, EndsHelpersThatHoldItsPipes) {
    // git exits at once, but its helper keeps both output pipes open for a
    // minute; the call must still end at its limit and take the helper along.
    qev::test::TempDir dir;
    auto pid_file = dir / "helper.pid";
    auto start = std::chrono::steady_clock::now();
    auto result = git({"helper", "60000", pid_file.string(), "exit", "0"}, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(result, std::unexpected(GitError{git_error::Timeout{}}));
    pid_t helper = std::stoi(qev::test::read_text(pid_file));
    EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " survived";
}

TEST_F(RunGit, DoesNotWaitOutTheLimit) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(git({"out", "quick"}, 60s), "quick");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunGitSpawn, NoGitOnPathIsSpawnFailed) {
    qev::test::TempDir empty;
    qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(empty.path()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(git({"--version"}), std::unexpected(GitError{git_error::SpawnFailed{}}));
    }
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

TEST_F(RunGit, CallsFromSeveralThreadsStayApart) {
    std::vector<std::thread> threads;
    std::vector<GitResult> results(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::string mine = "thread " + std::to_string(t);
            results[t] = t % 2 ? git({"out", mine}) : git({"sleep", "10000", "out", mine}, 200ms);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        if (t % 2) {
            EXPECT_EQ(results[t], "thread " + std::to_string(t));
        } else {
            EXPECT_EQ(results[t], std::unexpected(GitError{git_error::Timeout{}}));
        }
    }
}

TEST_F(RunGit, DrainsLargeOutputOnBothStreams) {
    // Far more than a pipe holds, on both streams at once: reading one to its
    // end before the other would deadlock.
    constexpr std::size_t bytes = 64 * 1024 * 1024;
    auto out = git({"flood", std::to_string(bytes)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), bytes);
    EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
    auto failed = git({"flood", std::to_string(bytes), "exit", "1"});
    ASSERT_FALSE(failed.has_value());
    const auto* nonzero = std::get_if<git_error::Nonzero>(&failed.error());
    ASSERT_NE(nonzero, nullptr);
    EXPECT_EQ(nonzero->stderr_.size(), bytes);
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
        if (!qev::test::real_git_available()) GTEST_SKIP() << "no git on PATH";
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

// Accepts connections on 127.0.0.1 and holds them open without a word.
class SilentListener {
public:
    SilentListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(socket_, 8) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::system_error(errno, std::system_category(), "listening on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (int connection; (connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::lock_guard lock(mutex_);
                connections_.push_back(connection);
            }
        });
    }
    ~SilentListener() {
        ::shutdown(socket_, SHUT_RDWR);  // wakes the blocked accept
        thread_.join();
        ::close(socket_);
        for (int connection : connections_) ::close(connection);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }
    std::size_t accepted() {
        std::lock_guard lock(mutex_);
        return connections_.size();
    }

private:
    int socket_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> connections_;
};

TEST_F(RealGitTimeout, GitProtocolRemoteThatNeverAnswers) {
    SilentListener listener;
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

TEST(GitErrorText, EachVariantHasItsDiagnosticText) {
    const std::pair<GitError, std::string> cases[] = {
        {git_error::SpawnFailed{}, "SpawnFailed"},
        {git_error::Timeout{}, "Timeout"},
        {git_error::Nonzero{"fatal: x\n"}, R"(Nonzero { stderr: "fatal: x\n" })"},
        {git_error::Nonzero{""}, R"(Nonzero { stderr: "" })"},
        {git_error::Nonzero{"say \"no\"\t\\"}, R"(Nonzero { stderr: "say \"no\"\t\\" })"},
        {git_error::Io{std::error_code(EIO, std::system_category())},
         "Io(Input/output error (os error 5))"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(qev::to_string(error), text);
        std::ostringstream streamed;
        streamed << error;
        EXPECT_EQ(streamed.str(), text);
    }
}

}  // namespace
