// The runner's POSIX specifics: which descriptors git inherits, that no
// child is left unreaped, and that a helper holding git's pipes is gone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

using namespace std::chrono_literals;
using qev::GitError;
using qev::GitResult;
using qev::run_git;
using qev::test::Args;
using qev::test::git;
using qev::test::RunGit;
namespace git_error = qev::git_error;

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

}  // namespace
