// Push, pull and rebase repair: against crafted .git layouts with a fake git
// that logs what it was asked, and against real git repositories.
#include "common/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_store.hpp"
#include "text/text.hpp"
#include "platform/platform.hpp"
#include "support.hpp"


namespace {

namespace fs = std::filesystem;
using qev::SyncSettings;
using qev::test::logged_runs;
using qev::test::read_text;
using qev::test::ScopedEnv;
using qev::test::TempDir;
using qev::test::text_of;
using qev::test::write_text;

// ---- Rebase repair on crafted layouts ------------------------------------------

// A working directory, a private home and a fake git that logs every run.
class FakeGitWorkDir : public ::testing::Test {
protected:
    TempDir root;
    fs::path work = root / "work";
    fs::path log = root / "git.log";
    ScopedEnv home{"QEV_HOME", text_of(root / "home")};
    qev::test::FakeGitOnPath fake_git;
    ScopedEnv logging{"FAKE_GIT_LOG", text_of(log)};

    void SetUp() override { fs::create_directories(work); }

    std::vector<std::string> abort_in(const fs::path& dir) {
        return {"-C", text_of(dir), "rebase", "--abort"};
    }
};

using RebaseRepair = FakeGitWorkDir;

struct LayoutCase {
    const char* name;
    std::vector<std::string> dirs;   // made below a fresh base directory
    std::vector<std::string> files;  // made below it, empty
    std::string dot_git_file;        // work/.git as a file when not empty; "@" stands for the base
    bool in_progress;
};

TEST_F(RebaseRepair, FindsRebasesInBothLayouts) {
    const LayoutCase cases[] = {
        {"no .git at all", {}, {}, "", false},
        {"clean .git directory", {"work/.git"}, {}, "", false},
        {"rebase-merge", {"work/.git/rebase-merge"}, {}, "", true},
        {"rebase-apply only", {"work/.git/rebase-apply"}, {}, "", true},
        {"both", {"work/.git/rebase-merge", "work/.git/rebase-apply"}, {}, "", true},
        {"rebase-merge as a plain file", {"work/.git"}, {"work/.git/rebase-merge"}, "", true},
        {"gitdir absolute", {"gd/rebase-apply"}, {}, "gitdir: @/gd\n", true},
        {"gitdir without a rebase", {"gd"}, {}, "gitdir: @/gd\n", false},
        {"CR LF and spaces", {"gd/rebase-merge"}, {}, "  gitdir:   @/gd  \r\n", true},
        {"no final line feed", {"gd/rebase-merge"}, {}, "gitdir: @/gd", true},
        {"capitalised key", {"gd/rebase-merge"}, {}, "GITDIR: @/gd\n", false},
        {"space before the colon", {"gd/rebase-merge"}, {}, "gitdir : @/gd\n", false},
        {"a later line names the rebase", {"gd/rebase-merge", "other"}, {},
         "gitdir: @/other\nnoise\ngitdir: @/gd\n", true},
        {"relative to the working directory", {"modules/sub/rebase-apply"}, {},
         "gitdir: ../modules/sub\n", true},
        {"names a missing directory", {}, {}, "gitdir: @/missing\n", false},
        {"not UTF-8", {"gd/rebase-merge"}, {}, "gitdir: @/gd\n\xff\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        fs::path dir = base / "work";
        fs::create_directories(dir);
        for (const auto& d : c.dirs) fs::create_directories(base / d);
        for (const auto& f : c.files) write_text(base / f, "");
        std::string dot_git = c.dot_git_file;
        for (std::size_t at; (at = dot_git.find('@')) != std::string::npos;) {
            dot_git.replace(at, 1, text_of(base.path()));
        }
        if (!dot_git.empty()) write_text(dir / ".git", dot_git);
        fs::remove(log);

        // The current directory stays elsewhere, so a relative gitdir read
        // against it would miss.
        EXPECT_EQ(qev::recover_interrupted_rebase(dir), c.in_progress);
        auto runs = logged_runs(log);
        if (c.in_progress) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], abort_in(dir));
        } else {
            EXPECT_TRUE(runs.empty());
        }
    }
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 9u);
}

TEST_F(RebaseRepair, NothingFoundLeavesTheRecordAlone) {
    EXPECT_FALSE(qev::recover_interrupted_rebase(work));
    EXPECT_FALSE(fs::exists(qev::settings_path()));
}

TEST_F(RebaseRepair, CountsTheAttemptWhateverTheAbortDoes) {
    fs::create_directories(work / ".git" / "rebase-merge");
    for (const char* script : {"err nope exit 1", "sleep 20000"}) {
        ScopedEnv behaviour("FAKE_GIT_SCRIPT", script);
        EXPECT_TRUE(qev::recover_interrupted_rebase(work)) << script;
    }
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 2u);
}

TEST_F(RebaseRepair, LinkedDetectionNeedsARegularFile) {
    fs::create_directories(work / ".git" / "rebase-merge");
    EXPECT_FALSE(qev::linked_rebase_in_progress(work));
    EXPECT_FALSE(qev::linked_rebase_in_progress(root / "absent"));
}

// ---- Branch names git would take for options ---------------------------------------

using BranchNames = FakeGitWorkDir;

TEST_F(BranchNames, RefusesBranchesThatLookLikeOptions) {
    for (const char* branch : {"--upload-pack=touch pwned", "--receive-pack=x", "-f", "-"}) {
        EXPECT_THROW((void)qev::push_branch(branch, work), std::invalid_argument) << branch;
        EXPECT_THROW((void)qev::pull_branch(branch, work), std::invalid_argument) << branch;
    }
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
    EXPECT_FALSE(fs::exists(qev::settings_path())) << "something was recorded";
}

TEST_F(BranchNames, PassesTheBranchUnchanged) {
    ScopedEnv ok("FAKE_GIT_SCRIPT", "exit 0");
    ASSERT_TRUE(qev::push_branch("feature/x y", work));
    ASSERT_TRUE(qev::pull_branch("main", work));
    using Args = std::vector<std::string>;
    std::string dir = text_of(work);
    EXPECT_EQ(logged_runs(log), (std::vector<Args>{
                                    {"-C", dir, "push", "origin", "feature/x y"},
                                    {"-C", dir, "stash", "--include-untracked"},
                                    {"-C", dir, "fetch", "origin", "main"},
                                    {"-C", dir, "rebase", "-X", "theirs", "origin/main"},
                                }));
}

// ---- Against real git ------------------------------------------------------------------

// ---- Cancellation -------------------------------------------------------------

using Cancellation = FakeGitWorkDir;

struct CancelCase {
    const char* name;
    // Whether the call said it was cancelled.
    bool (*cancelled)(const fs::path& dir, std::stop_token stop);
    bool rebase_in_progress;  // the stop comes during the abort
};

TEST_F(Cancellation, StoppedPushPullOrRecoverRecordsNothing) {
    ScopedEnv sleeper{"FAKE_GIT_SCRIPT", "sleep 60000"};
    constexpr auto push = [](const fs::path& dir, std::stop_token stop) {
        return qev::push_branch("main", dir, stop) == std::unexpected(qev::Cancelled{});
    };
    constexpr auto pull = [](const fs::path& dir, std::stop_token stop) {
        return qev::pull_branch("main", dir, stop) == std::unexpected(qev::Cancelled{});
    };
    constexpr auto recover = [](const fs::path& dir, std::stop_token stop) {
        return qev::recover_interrupted_rebase(dir, stop) == std::unexpected(qev::Cancelled{});
    };
    const CancelCase cases[] = {
        {"push", push, false},
        {"pull, during the stash", pull, false},
        {"pull, during the rebase abort", pull, true},
        {"recover, during the rebase abort", recover, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::remove_all(work / ".git");
        if (c.rebase_in_progress) fs::create_directories(work / ".git" / "rebase-merge");
        std::stop_source stop;
        // The stop comes once the first git has started and logged its run:
        // the log file exists a moment before its line is written, and a git
        // ended in that moment would log nothing.
        auto git_logged = [&] {
            std::error_code error;
            return fs::exists(log, error) && read_text(log).ends_with('\n');
        };
        std::jthread requester([&](std::stop_token finished) {
            while (!git_logged() && !finished.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stop.request_stop();
        });
        EXPECT_TRUE(c.cancelled(work, stop.get_token()));
        EXPECT_EQ(logged_runs(log).size(), 1u) << "git ran again after the stop";
        EXPECT_FALSE(fs::exists(root / "home" / "settings.json")) << "a cancelled call recorded something";
    }
}

class RealGit : public ::testing::Test, protected qev::test::GitSandbox {
protected:
    void SetUp() override {
        if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
        create();
    }
};

TEST_F(RealGit, PushRecordsSuccessAndPullBringsTheRemoteCommit) {
    commit(a, "alpha.txt", "from A\n", "add alpha");
    ASSERT_TRUE(qev::push_branch(branch, a));
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", branch}), "add alpha");
    ASSERT_TRUE(qev::pull_branch(branch, b));
    EXPECT_EQ(read_text(b / "alpha.txt"), "from A\n");
    EXPECT_EQ(qev::load_sync_settings(), SyncSettings{});
}

TEST_F(RealGit, RejectedPushIsCountedWithReasonAndRetry) {
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    commit(a, "a.txt", "a\n", "a behind");
    auto pushed = qev::push_branch(branch, a);
    ASSERT_FALSE(pushed);
    auto* nonzero = std::get_if<qev::git_error::Nonzero>(&pushed.error());
    ASSERT_NE(nonzero, nullptr) << pushed.error();
    EXPECT_NE(nonzero->stderr_.find("rejected"), std::string::npos) << nonzero->stderr_;
    SyncSettings s = qev::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    ASSERT_TRUE(s.last_failure_reason);
    EXPECT_EQ(*s.last_failure_reason, "nonzero: " + std::string(qev::text::trim(nonzero->stderr_)));
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    EXPECT_EQ(*s.next_retry_after_ts, qev::next_retry_timestamp(*s.last_failure_ts, std::chrono::seconds(60)));
}

TEST_F(RealGit, ConflictKeepsTheLocalLinesAndBothHistories) {
    commit(b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
    git(b, {"push", "origin", branch});
    commit(a, "shared.txt", "one\nfrom a\nthree\n", "a edits two");
    ASSERT_TRUE(qev::pull_branch(branch, a));
    EXPECT_EQ(read_text(a / "shared.txt"), "one\nfrom a\nthree\n");
    EXPECT_EQ(git(a, {"log", "--format=%s"}), "a edits two\nb edits two\nbase");
}

TEST_F(RealGit, DirtyWorkGoesToTheStashEachTime) {
    for (int round = 1; round <= 2; ++round) {
        write_text(a / "shared.txt", "changed " + std::to_string(round) + "\n");
        write_text(a / ("untracked" + std::to_string(round) + ".txt"), "new\n");
        ASSERT_TRUE(qev::pull_branch(branch, a));
        EXPECT_EQ(git(a, {"status", "--porcelain"}), "");
        EXPECT_EQ(git(a, {"stash", "list", "--format=%gd"}),
                  round == 1 ? "stash@{0}" : "stash@{0}\nstash@{1}");
    }
}

TEST_F(RealGit, StoppedRebaseIsAbortedCountedAndThePullGoesOn) {
    leave_stopped_rebase(a);
    ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge") || fs::exists(a / ".git" / "rebase-apply"));
    ASSERT_TRUE(qev::pull_branch(branch, a)) << "the pull after the repair";
    EXPECT_FALSE(fs::exists(a / ".git" / "rebase-merge"));
    EXPECT_EQ(read_text(a / "shared.txt"), "one\nfrom local\nthree\n");
    SyncSettings s = qev::load_sync_settings();
    EXPECT_EQ(s.recovered_aborts, 1u);
    EXPECT_EQ(s.consecutive_failures, 0u);
}

TEST_F(RealGit, StoppedRebaseInALinkedWorktreeIsAborted) {
    if (qev::platform::env_get("QEV_HOST_GIT_PORT")) {
        GTEST_SKIP() << "the host git reached from Wine writes a host path into the worktree's .git file";
    }
    fs::path linked = root / "linked";
    git(a, {"worktree", "add", "-q", "-b", "side", text_of(linked), "origin/" + branch});
    ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
    leave_stopped_rebase(linked);
    ASSERT_TRUE(qev::linked_rebase_in_progress(linked));
    ASSERT_TRUE(qev::pull_branch(branch, linked));
    EXPECT_FALSE(qev::linked_rebase_in_progress(linked));
    EXPECT_EQ(read_text(linked / "shared.txt"), "one\nfrom local\nthree\n");
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 1u);
}

TEST_F(RealGit, FailedFetchIsReturnedAndNotRecorded) {
    ASSERT_TRUE(qev::push_branch(branch, a));
    SyncSettings before = qev::load_sync_settings();
    std::string file_before = read_text(qev::settings_path());
    auto pulled = qev::pull_branch("no-such-branch", a);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(std::holds_alternative<qev::git_error::Nonzero>(pulled.error()));
    EXPECT_EQ(qev::load_sync_settings(), before);
    EXPECT_EQ(read_text(qev::settings_path()), file_before);
}

// The server speaks through POSIX sockets; the Windows build runs no real
// git that could reach it.
#ifndef _WIN32

TEST_F(RealGit, MissingRemoteMarksTheStateFailingWithoutCounting) {
    // An earlier ordinary failure leaves a count and a retry time behind.
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    commit(a, "a.txt", "a\n", "a behind");
    ASSERT_FALSE(qev::push_branch(branch, a));
    SyncSettings before = qev::load_sync_settings();
    ASSERT_EQ(before.consecutive_failures, 1u);

    qev::test::LoopbackListener server(qev::test::answer_not_found);
    git(a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.git"});
    auto pushed = qev::push_branch(branch, a);
    ASSERT_FALSE(pushed);
    SyncSettings s = qev::load_sync_settings();
    EXPECT_EQ(s.state, qev::SyncState::Failing) << pushed.error();
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    EXPECT_EQ(s.consecutive_failures, 1u);
    EXPECT_EQ(s.next_retry_after_ts, before.next_retry_after_ts);
}

#endif

}  // namespace
