// The runner's POSIX specifics: which descriptors git inherits, that no
// child is left unreaped, and that a helper holding git's pipes is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/git.hpp"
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

class RunGit : public ::testing::Test {
protected:
    qev::test::FakeGitOnPath fake_git;
};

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

}  // namespace
