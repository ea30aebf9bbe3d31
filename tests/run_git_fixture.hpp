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
