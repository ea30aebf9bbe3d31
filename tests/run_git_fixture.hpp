// What the runner's test programs (shared, POSIX and Windows) have in common:
// short names, a call with no input, and the fake git first on PATH.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "support.hpp"

namespace qev::test {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// For a call whose work grows with the machine's load and the build (a large
// transfer under a sanitizer on a shared machine): longer than any test may
// run, so that a slow run still succeeds and a hung one is ended by the
// test's own timeout.
inline constexpr auto limit_beyond_reach = std::chrono::hours(1);

// The sanitizers slow a program down many times over; work sized for a
// plain build is scaled down under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif

inline GitResult git(const Args& args, std::chrono::nanoseconds limit = 30s) {
    return run_git(args, std::nullopt, limit);
}

class RunGit : public ::testing::Test {
protected:
    FakeGitOnPath fake_git;
};

// The names each runner test program uses, brought in with one directive.
namespace runner_tests {
using namespace std::chrono_literals;
using qev::GitError;
using qev::GitResult;
using qev::run_git;
using qev::test::Args;
using qev::test::git;
using qev::test::RunGit;
namespace git_error = qev::git_error;
}  // namespace runner_tests

}  // namespace qev::test
