// Whether standard error is a terminal, checked with a pseudo-terminal and a
// pipe put in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace {

// Puts `fd` in place of standard error while the object lives.
class StderrSwap {
public:
    explicit StderrSwap(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
    ~StderrSwap() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

TEST(PosixTerminal, PseudoTerminalCountsAndAPipeDoesNot) {
    int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(::grantpt(controller), 0);
    ASSERT_EQ(::unlockpt(controller), 0);
    int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    {
        StderrSwap swap(terminal);
        EXPECT_TRUE(qev::platform::stderr_is_terminal());
    }
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    {
        StderrSwap swap(pipe_ends[1]);
        EXPECT_FALSE(qev::platform::stderr_is_terminal());
    }
    for (int fd : {controller, terminal, pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

}  // namespace
