// Many thousands of git calls in one process, from several threads at once:
// afterwards nothing the runner takes (descriptors, threads, children,
// memory) may have stayed behind. QEV_SOAK_CALLS sets a larger count for a
// long run (bench/soak.sh).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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
namespace git_error = qev::git_error;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers hold freed memory back on purpose, so resident memory says
// nothing about leaks there (LeakSanitizer checks those instead).
constexpr bool memory_is_meaningful = false;
#else
constexpr bool memory_is_meaningful = true;
#endif

int entries(const char* dir) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
    return count;
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

int calls_wanted() {
    const char* text = std::getenv("QEV_SOAK_CALLS");
    return text ? std::atoi(text) : 500;
}

// One call of a fixed mix: mostly successes, some failures, fed input, and
// every 40th call a git that outlives its limit.
void call_and_check(int n) {
    std::string tag = std::to_string(n);
    switch (n % 40) {
        case 0:
            EXPECT_EQ(qev::run_git({{"out", tag, "sleep", "20000"}}, std::nullopt, 5ms),
                      std::unexpected(GitError{git_error::Timeout{}}));
            break;
        case 1:
        case 2:
        case 3:
            EXPECT_EQ(qev::run_git({{"err", "fatal: " + tag, "exit", "128"}}, std::nullopt, 30s),
                      std::unexpected(GitError{git_error::Nonzero{"fatal: " + tag}}));
            break;
        case 4:
        case 5:
            EXPECT_EQ(qev::run_git({{"cat-stdin"}}, tag, 30s), tag);
            break;
        default:
            EXPECT_EQ(qev::run_git({{"out", tag + "\\n"}}, std::nullopt, 30s), tag);
    }
}

void run_calls(int first, int count, int threads) {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (int n = first + t; n < first + count; n += threads) call_and_check(n);
        });
    }
}

TEST(Soak, ManyCallsLeaveNothingBehind) {
    qev::test::FakeGitOnPath fake_git;
    constexpr int threads = 4;
    // The warm-up fills the allocator's pools and the cached thread stacks,
    // which stay with the process by design.
    run_calls(0, 100, threads);
    const int fds = entries("/proc/self/fd");
    const int tasks = entries("/proc/self/task");
    const long resident = resident_bytes();

    const int calls = calls_wanted();
    run_calls(100, calls, threads);

    EXPECT_EQ(entries("/proc/self/fd"), fds) << "descriptors left open";
    EXPECT_EQ(entries("/proc/self/task"), tasks) << "threads left running";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
    EXPECT_EQ(errno, ECHILD);
    if (memory_is_meaningful) {
        // A leak of even a few hundred bytes a call shows over the count;
        // the allowance covers allocator noise.
        long grown = resident_bytes() - resident;
        EXPECT_LT(grown, 2L * 1024 * 1024) << "resident memory grew by " << grown << " bytes over "
                                            << calls << " calls";
    }
    RecordProperty("calls", calls);
}

}  // namespace
