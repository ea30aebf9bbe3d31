#include "common/git.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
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
