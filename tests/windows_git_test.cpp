// The runner's Windows specifics: which handles git inherits, that nothing
// is left open, and that a helper holding git's pipes is gone at the limit.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "platform/platform.hpp"
#include "run_git_fixture.hpp"
#include "support.hpp"
#include "windows_process.hpp"

namespace {

using qev::test::process_gone;

using namespace std::chrono_literals;
using qev::GitError;
using qev::GitResult;
using qev::run_git;
using qev::test::Args;
using qev::test::git;
using qev::test::RunGit;
namespace git_error = qev::git_error;

TEST_F(RunGit, EndsHelpersThatHoldItsPipes) {
    // git exits at once, but its helper keeps both output pipes open for a
    // minute; the call must still end at its limit and take the helper along.
    qev::test::TempDir dir;
    auto pid_file = dir / "helper.pid";
    // The limit leaves room for a slow start under Wine: the helper must
    // have been started before git is ended.
    auto start = std::chrono::steady_clock::now();
    auto result = git({"helper", "60000", qev::platform::path_to_text(pid_file), "exit", "0"}, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(result, std::unexpected(GitError{git_error::Timeout{}}));
    const DWORD helper = std::stoul(qev::test::read_text(pid_file));
    EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " survived";
}

TEST_F(RunGit, ChildInheritsOnlyItsStandardHandles) {
    // A handle the embedding program left inheritable must not reach git.
    // It is made after many others, so that none of the handles git opens
    // for itself takes the same value and the answer means what it says.
    std::vector<HANDLE> filler;
    for (int i = 0; i < 500; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE leaky = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    for (HANDLE handle : filler) CloseHandle(handle);
    ASSERT_NE(leaky, nullptr);
    auto seen = git({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(leaky))});
    CloseHandle(leaky);
    EXPECT_EQ(seen, "closed");
}

TEST_F(RunGit, LeavesNoHandleBehind) {
    (void)git({"out", "x"});
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i) {
        (void)git({"out", "x"});
        (void)git({"exit", "3"});
        (void)run_git({{"cat-stdin"}}, "input", 30s);
    }
    (void)git({"sleep", "5000"}, 50ms);
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
}

}  // namespace
