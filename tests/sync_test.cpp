// Push, pull and rebase repair: against crafted .git layouts with a fake git
// that logs what it was asked, and against real git repositories.
#include "common/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_store.hpp"
#include "text/text.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
    // Declared first because work, log and the home below are built from it. Members are also
    // destroyed in reverse order, so the variables that point into this directory go before the
    // directory does.
    TempDir root;
    fs::path work = root / "work";
    fs::path log = root / "git.log";
    // Gives each test its own settings home, so the counts that tests read back start from
    // nothing. The directory itself is not made here, and some tests rely on no settings file
    // existing until something is recorded.
    ScopedEnv home{"QEV_HOME", text_of(root / "home")};
    qev::test::FakeGitOnPath fake_git;
    ScopedEnv logging{"FAKE_GIT_LOG", text_of(log)};

    // Makes only the working directory, with no .git in it. A test that needs a rebase in progress
    // adds .git/rebase-merge itself.
    void SetUp() override { fs::create_directories(work); }

    // The exact arguments a repair must hand to git, in the form logged_runs returns them. The
    // directory goes in through -C, so the test's own current directory plays no part.
    std::vector<std::string> abort_in(const fs::path& dir) {
        return {"-C", text_of(dir), "rebase", "--abort"};
    }
};

using RebaseRepair = FakeGitWorkDir;

// One arrangement of .git, and whether it counts as an interrupted rebase. The .git entry is
// either a directory, made through dirs, or a file, written from dot_git_file; a case fills in one
// of the two at most.
struct LayoutCase {
    const char* name;
    std::vector<std::string> dirs;   // made below a fresh base directory
    std::vector<std::string> files;  // made below it, empty
    std::string dot_git_file;        // work/.git as a file when not empty; "@" stands for the base
    bool in_progress;
};

// For each layout, checks both the answer and the git run that follows from it. The cases share
// one settings home, so the count read at the end is the sum over the whole table.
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
        // A new base for each case, so a gd or .git left by an earlier layout cannot be found by a
        // later one.
        TempDir base;
        fs::path dir = base / "work";
        // Made for every case, since several layouts list no directory below work and the .git
        // file still has to be written there.
        fs::create_directories(dir);
        for (const auto& d : c.dirs) fs::create_directories(base / d);
        for (const auto& f : c.files) write_text(base / f, "");
        std::string dot_git = c.dot_git_file;
        // Puts the real base path in for each "@": with a base of /tmp/x, "gitdir: @/gd" becomes
        // "gitdir: /tmp/x/gd". The search starts again from the front after each replacement, so
        // the base path must not contain "@" itself.
        for (std::size_t at; (at = dot_git.find('@')) != std::string::npos;) {
            dot_git.replace(at, 1, text_of(base.path()));
        }
        if (!dot_git.empty()) write_text(dir / ".git", dot_git);
        // The log lies in the fixture's root, not in the case's base, so it outlives a case and
        // has to be cleared for the run count below to belong to this layout alone.
        fs::remove(log);

        // The current directory stays elsewhere, so a relative gitdir read
        // against it would miss.
        EXPECT_EQ(qev::recover_interrupted_rebase(dir), c.in_progress);
        auto runs = logged_runs(log);
        // One abort is expected even where rebase-merge and rebase-apply both exist: the repair
        // runs once for the directory, not once for each marker. The size is asserted first
        // because runs[0] is read next.
        if (c.in_progress) {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0], abort_in(dir));
        } else {
            EXPECT_TRUE(runs.empty());
        }
    }
    // The number of table rows with in_progress set. Adding or changing such a row means changing
    // this number too.
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 9u);
}

// Looks for the settings file itself and not for default values, because loading a file of
// defaults would look the same as loading none.
TEST_F(RebaseRepair, NothingFoundLeavesTheRecordAlone) {
    EXPECT_FALSE(qev::recover_interrupted_rebase(work));
    EXPECT_FALSE(fs::exists(qev::settings_path()));
}

// The return value and the count tell that a rebase was found and an abort tried, not that the
// abort worked. One fake git fails with exit code 1, the other sleeps. Both rounds use the same
// rebase-merge directory and the same settings, so the count reaches 2.
TEST_F(RebaseRepair, CountsTheAttemptWhateverTheAbortDoes) {
    fs::create_directories(work / ".git" / "rebase-merge");
    for (const char* script : {"err nope exit 1", "sleep 20000"}) {
        ScopedEnv behaviour("FAKE_GIT_SCRIPT", script);
        EXPECT_TRUE(qev::recover_interrupted_rebase(work)) << script;
    }
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 2u);
}

// The first directory does hold a rebase, but its .git is a directory, so it is not a linked
// worktree and the answer is no. A working directory that does not exist also gives no, without an
// exception. The positive case is tested below with a real worktree.
TEST_F(RebaseRepair, LinkedDetectionNeedsARegularFile) {
    fs::create_directories(work / ".git" / "rebase-merge");
    EXPECT_FALSE(qev::linked_rebase_in_progress(work));
    EXPECT_FALSE(qev::linked_rebase_in_progress(root / "absent"));
}

// ---- Branch names git would take for options ---------------------------------------

using BranchNames = FakeGitWorkDir;

// A refused name is a caller's mistake and is thrown as std::invalid_argument, unlike a git
// failure, which comes back in the result. For fetch, an argument beginning with --upload-pack=
// would be an option and not a branch, so the check has to precede every run, including the stash
// of a pull.
TEST_F(BranchNames, RefusesBranchesThatLookLikeOptions) {
    for (const char* branch : {"--upload-pack=touch pwned", "--receive-pack=x", "-f", "-"}) {
        EXPECT_THROW((void)qev::push_branch(branch, work), std::invalid_argument) << branch;
        EXPECT_THROW((void)qev::pull_branch(branch, work), std::invalid_argument) << branch;
    }
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
    EXPECT_FALSE(fs::exists(qev::settings_path())) << "something was recorded";
}

// What should happen to a name, kept in three values because two tests read it differently. The
// test with the fake git treats both refusals alike; the test against git expects git to accept
// RefusedBeyondGit. For example, "+main" is a valid branch name, but on a push the plus sign asks
// for a forced update of main.
enum class Verdict {
    Passes,
    Refused,
    // git takes it for a branch, but reads it as more than a name on a push
    // or fetch command line.
    RefusedBeyondGit,
};

// One name with its expected fate. The reason is compared word for word with the end of the
// exception's message, so rewording a message means changing this table as well.
struct BranchNameCase {
    std::string name;
    Verdict verdict;
    std::string reason;  // after "a branch name ", when refused
};

// git's own rules for branch names (git check-ref-format --branch), and the
// names git would read as a refspec.
const std::vector<BranchNameCase> branch_names{
    {"main", Verdict::Passes, ""},
    {"feature/x", Verdict::Passes, ""},
    {"a-b", Verdict::Passes, ""},
    {"a-", Verdict::Passes, ""},
    {"release/1.2.x", Verdict::Passes, ""},
    {"Jos\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", Verdict::Passes, ""},
    {"a\xc2\xa0" "b", Verdict::Passes, ""},  // only ASCII white space is refused
    {"x.lockx", Verdict::Passes, ""},
    {"a@b", Verdict::Passes, ""},
    {"@x", Verdict::Passes, ""},
    {"a{b}]", Verdict::Passes, ""},
    {"a/HEAD", Verdict::Passes, ""},
    {"", Verdict::Refused, "cannot be empty"},
    {"-f", Verdict::Refused, "cannot begin with \"-\""},
    {"+main", Verdict::RefusedBeyondGit, "cannot begin with \"+\""},
    {"+", Verdict::RefusedBeyondGit, "cannot begin with \"+\""},
    {"@", Verdict::RefusedBeyondGit, "cannot be \"@\""},
    {"HEAD", Verdict::Refused, "cannot be \"HEAD\""},
    {"main:master", Verdict::Refused, "cannot contain \":\""},
    {"a^", Verdict::Refused, "cannot contain \"^\""},
    {"a~1", Verdict::Refused, "cannot contain \"~\""},
    {"a?", Verdict::Refused, "cannot contain \"?\""},
    {"a*", Verdict::Refused, "cannot contain \"*\""},
    {"a[1]", Verdict::Refused, "cannot contain \"[\""},
    {"a\\b", Verdict::Refused, "cannot contain \"\\\\\""},
    {"a b", Verdict::Refused, "cannot contain spaces"},
    {"a\tb", Verdict::Refused, "cannot contain control characters"},
    {"a\nb", Verdict::Refused, "cannot contain control characters"},
    {"a\x01", Verdict::Refused, "cannot contain control characters"},
    {"a\x7f", Verdict::Refused, "cannot contain control characters"},
    {"a..b", Verdict::Refused, "cannot contain \"..\""},
    {"a@{b}", Verdict::Refused, "cannot contain \"@{\""},
    {"@{-1}", Verdict::Refused, "cannot contain \"@{\""},
    {"a//b", Verdict::Refused, "cannot contain \"//\""},
    {"/a", Verdict::Refused, "cannot begin with \"/\""},
    {"a/", Verdict::Refused, "cannot end with \"/\""},
    {"a.", Verdict::Refused, "cannot end with \".\""},
    {".", Verdict::Refused, "cannot end with \".\""},
    {".hidden", Verdict::Refused, "and each part of it between \"/\" cannot begin with \".\""},
    {"a/.b", Verdict::Refused, "and each part of it between \"/\" cannot begin with \".\""},
    {"a.lock", Verdict::Refused, "and each part of it between \"/\" cannot end with \".lock\""},
    {"a.lock/b", Verdict::Refused, "and each part of it between \"/\" cannot end with \".lock\""},
    {"a/.lock", Verdict::Refused, "and each part of it between \"/\" cannot begin with \".\""},
};

// Runs the table through the fake git. Names that break two rules also fix which rule is reported:
// "a/.lock" must be refused for its leading dot and not for its ending, and "." for its ending and
// not for its beginning.
TEST_F(BranchNames, RefusesWhatGitWouldNotTakeForABranchNameBeforeGitRuns) {
    // Lets the fake git succeed, so that push_branch returns success for an accepted name and a
    // false result can only come from the name handling.
    ScopedEnv ok("FAKE_GIT_SCRIPT", "exit 0");
    for (const auto& c : branch_names) {
        SCOPED_TRACE(qev::text::quote(c.name));
        // Cleared for each name, because an accepted name leaves a run behind and the next name
        // may have to show that there was none.
        fs::remove(log);
        if (c.verdict == Verdict::Passes) {
            EXPECT_TRUE(qev::push_branch(c.name, work));
            // Compares the whole list of runs, so an extra git call, an added option or a changed
            // spelling of the name fails here.
            EXPECT_EQ(logged_runs(log),
                      (std::vector<std::vector<std::string>>{{"-C", text_of(work), "push", "origin", c.name}}));
            continue;
        }
        using Operation = std::expected<void, qev::GitError> (*)(std::string_view, const fs::path&);
        // Naming the function pointer type picks the overloads that take a name and a directory;
        // the ones with a stop token return another type. Both operations must refuse with the
        // same message.
        for (Operation operation : {Operation{&qev::push_branch}, Operation{&qev::pull_branch}}) {
            try {
                (void)operation(c.name, work);
                // Reached when the call returned normally. It records a failure without leaving
                // the loop, so the remaining names are still checked.
                ADD_FAILURE() << "not refused";
            } catch (const std::invalid_argument& refused) {
                // Checks the full message, such as: invalid branch name, the quoted name, then "a
                // branch name cannot be empty". The name is quoted the same way as in the trace,
                // which keeps control characters readable.
                EXPECT_EQ(refused.what(), "invalid branch name " + qev::text::quote(c.name) + ": a branch name " + c.reason);
            }
        }
        EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
    }
}

// The table against git's own check, so that it cannot drift from git.
class BranchNamesAgainstGit : public ::testing::Test, protected qev::test::GitSandbox {};

// Asks git about every name in the table and compares only whether it accepts it; the wording of
// the reasons is the program's own.
TEST_F(BranchNamesAgainstGit, TheTableAgreesWithGitsOwnCheck) {
    if (qev::test::on_windows) GTEST_SKIP() << "git is the host's here, reached through a command-line forwarder";
    if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
    for (const auto& c : branch_names) {
        SCOPED_TRACE(qev::text::quote(c.name));
        // Run from the sandbox's root and not from a clone. With --branch, git expands "@{-1}" to
        // the branch checked out before, so in a repository with such a history that row could be
        // accepted.
        bool git_takes_it = run(root.path(), {"check-ref-format", "--branch", c.name}).success();
        // RefusedBeyondGit counts as accepted here, since those rows exist because git's check
        // lets them through.
        EXPECT_EQ(git_takes_it, c.verdict != Verdict::Refused);
    }
}

// Fixes the exact command lines of a push and a pull, in order. A non-ASCII name must arrive byte
// for byte.
TEST_F(BranchNames, PassesTheBranchUnchanged) {
    // Each step of a pull has to succeed for the next to run, so a fake git that failed would cut
    // the list of runs short.
    ScopedEnv ok("FAKE_GIT_SCRIPT", "exit 0");
    ASSERT_TRUE(qev::push_branch("feature/x-\xc3\xa9", work));
    ASSERT_TRUE(qev::pull_branch("main", work));
    using Args = std::vector<std::string>;
    std::string dir = text_of(work);
    // The stash comes before the fetch and the rebase, since git will not rebase over uncommitted
    // changes. In a rebase, "theirs" means the commits being replayed, which are the local ones,
    // so a conflict is settled in favour of local lines. No abort appears because work has no
    // .git.
    EXPECT_EQ(logged_runs(log), (std::vector<Args>{
                                    {"-C", dir, "push", "origin", "feature/x-\xc3\xa9"},
                                    {"-C", dir, "stash", "--include-untracked"},
                                    {"-C", dir, "fetch", "origin", "main"},
                                    {"-C", dir, "rebase", "-X", "theirs", "origin/main"},
                                }));
}

// ---- A missing remote found by the fetch -------------------------------------------------

using FetchFailure = FakeGitWorkDir;

// Asked to, a pull records a fetch that found the remote missing as a push
// would; any other failed fetch stays unrecorded, and a failed rebase is
// recorded once, as always.
TEST_F(FetchFailure, MissingRemoteIsRecordedWhenAsked) {
    using Mode = qev::MissingRemoteOnFetch;
    // A fake git behaviour, the mode asked for, and the record expected afterwards. The first two
    // rows differ only in the mode, so they show that the mode alone decides whether a missing
    // remote is written down.
    struct Case {
        const char* name;
        const char* script;
        Mode mode;
        qev::SyncState state;
        std::uint32_t failures;
        std::optional<std::string> reason;
    };
    // The script applies the failure to the fetch alone, so the stash before it still passes.
    // Spaces inside the message are written as \x20, because plain spaces separate the words of
    // the script.
    const char* missing = "if-arg fetch err remote:\\x20Repository\\x20not\\x20found. exit 128";
    const Case cases[] = {
        {"remote missing, recorded", missing, Mode::Recorded, qev::SyncState::Failing, 0, "remote-404"},
        {"remote missing, returned", missing, Mode::Returned, qev::SyncState::Unset, 0, std::nullopt},
        {"other fetch failure", "if-arg fetch err no\\x20route exit 128", Mode::Recorded, qev::SyncState::Unset, 0,
         std::nullopt},
        {"rebase failure", "if-arg rebase err conflict exit 1", Mode::Recorded, qev::SyncState::Unset, 1,
         "nonzero: conflict"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty record. Without this, the state Failing from the first
        // row would still be there when the second expects Unset.
        fs::remove(root / "home" / "settings.json");
        ScopedEnv behaviour("FAKE_GIT_SCRIPT", c.script);
        auto pulled = qev::pull_branch("main", work, std::stop_token{}, c.mode);
        // The result has two layers: the outer one is empty only when the call was cancelled, the
        // inner one holds git's success or failure. The outer one is asserted before it is looked
        // through.
        ASSERT_TRUE(pulled.has_value()) << "cancelled";
        EXPECT_FALSE(pulled->has_value());
        SyncSettings s = qev::load_sync_settings();
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.consecutive_failures, c.failures);
        EXPECT_EQ(s.last_failure_reason, c.reason);
        // A retry time goes with a counted failure. A missing remote sets the state but adds
        // nothing to the count, so it must not schedule a retry either.
        EXPECT_EQ(s.next_retry_after_ts.has_value(), c.failures != 0);
    }
}

// ---- A home directory that cannot be had ---------------------------------------------

using UnusableHome = FakeGitWorkDir;

// The stop of the home directory comes before git runs: a push that landed
// is never reported as failed, and a pull has stashed and aborted nothing.
TEST_F(UnusableHome, StopsBeforeAnyGitRuns) {
    ScopedEnv ok("FAKE_GIT_SCRIPT", "exit 0");
    // A plain file where the home's parent directory should be makes it impossible to create the
    // home, whatever rights the user running the tests has.
    write_text(root / "a-file", "");
    ScopedEnv unusable("QEV_HOME", text_of(root / "a-file" / "home"));
    // Gives a pull something to repair. An abort would be its first git run, so an empty log shows
    // that the home was checked even before the repair.
    fs::create_directories(work / ".git" / "rebase-merge");
    // The overloads with and without a stop token are both listed, so neither way in can lose the
    // check. The lambdas capture nothing and so convert to plain function pointers.
    struct Case {
        const char* name;
        void (*call)(const fs::path& dir);
    };
    const Case cases[] = {
        {"push", [](const fs::path& dir) { (void)qev::push_branch("main", dir); }},
        {"pull", [](const fs::path& dir) { (void)qev::pull_branch("main", dir); }},
        {"cancellable push", [](const fs::path& dir) { (void)qev::push_branch("main", dir, std::stop_token{}); }},
        {"cancellable pull", [](const fs::path& dir) { (void)qev::pull_branch("main", dir, std::stop_token{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop is a std::runtime_error, not a GitError in the result. Only the start of the
        // message is compared, as the rest depends on the path and the system.
        try {
            c.call(work);
            ADD_FAILURE() << "no stop";
        } catch (const std::runtime_error& stop) {
            EXPECT_TRUE(std::string(stop.what()).starts_with("Failed to create QEV_HOME directory: "))
                << stop.what();
        }
        EXPECT_TRUE(logged_runs(log).empty()) << "git ran before the stop";
    }
}

// ---- Against real git ------------------------------------------------------------------

// ---- Cancellation -------------------------------------------------------------

using Cancellation = FakeGitWorkDir;

// A call that can be stopped, and the layout it starts from. The layout decides which git run is
// under way when the stop arrives: the stash of a pull, or the abort that precedes it.
struct CancelCase {
    const char* name;
    // Whether the call said it was cancelled.
    bool (*cancelled)(const fs::path& dir, std::stop_token stop);
    bool rebase_in_progress;  // the stop comes during the abort
};

TEST_F(Cancellation, StoppedPushPullOrRecoverRecordsNothing) {
    // Every fake run sleeps, so the first one is still under way when the stop is requested. The
    // call can return promptly only by ending that git.
    ScopedEnv sleeper{"FAKE_GIT_SCRIPT", "sleep 60000"};
    // Comparing with std::unexpected is true only if the result holds Cancelled. A push that
    // succeeded, or failed in git, makes it false.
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
        // An old log would satisfy git_logged at once and bring the stop before this case's git
        // had started. The .git directory goes as well, so that a rebase exists only where the
        // case asks for one.
        fs::remove(log);
        fs::remove_all(work / ".git");
        if (c.rebase_in_progress) fs::create_directories(work / ".git" / "rebase-merge");
        // Declared before the thread that uses it, so it is destroyed after that thread has been
        // joined.
        std::stop_source stop;
        // The stop comes once the first git has started and logged its run:
        // the log file exists a moment before its line is written, and a git
        // ended in that moment would log nothing.
        auto git_logged = [&] {
            std::error_code error;
            return fs::exists(log, error) && read_text(log).ends_with('\n');
        };
        // Watches the log while the call blocks the test's own thread. When the loop body ends,
        // the jthread's destructor requests a stop through "finished" and joins, so the polling
        // also ends if the call returned without git ever logging a run.
        std::jthread requester([&](std::stop_token finished) {
            while (!git_logged() && !finished.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stop.request_stop();
        });
        EXPECT_TRUE(c.cancelled(work, stop.get_token()));
        // For the pulls this shows that the later steps were dropped: stopped in the stash, it
        // does not go on to fetch; stopped in the abort, it does not go on to stash.
        EXPECT_EQ(logged_runs(log).size(), 1u) << "git ran again after the stop";
        // This covers the count of repaired rebases too: an abort that was cancelled is not
        // counted, whereas one that failed is.
        EXPECT_FALSE(fs::exists(root / "home" / "settings.json")) << "a cancelled call recorded something";
    }
}

// Runs against repositories made by the sandbox: a and b are two working clones that exchange
// commits through remote on one branch. A skip in SetUp also skips the test body, so no test runs
// without create() having finished.
class RealGit : public ::testing::Test, protected qev::test::GitSandbox {
protected:
    void SetUp() override {
        if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
        create();
    }
};

// Carries one commit from a through the remote to b. The remote is asked directly for its newest
// subject, so the check does not rest on what push_branch reports.
TEST_F(RealGit, PushRecordsSuccessAndPullBringsTheRemoteCommit) {
    commit(a, "alpha.txt", "from A\n", "add alpha");
    ASSERT_TRUE(qev::push_branch(branch, a));
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", branch}), "add alpha");
    ASSERT_TRUE(qev::pull_branch(branch, b));
    EXPECT_EQ(read_text(b / "alpha.txt"), "from A\n");
    // Success leaves a record equal to the defaults: no failure count, reason or retry time.
    EXPECT_EQ(qev::load_sync_settings(), SyncSettings{});
}

TEST_F(RealGit, RejectedPushIsCountedWithReasonAndRetry) {
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    // Committed without fetching, so a does not know of b's commit and the remote has to reject
    // the push.
    commit(a, "a.txt", "a\n", "a behind");
    auto pushed = qev::push_branch(branch, a);
    ASSERT_FALSE(pushed);
    auto* nonzero = std::get_if<qev::git_error::Nonzero>(&pushed.error());
    ASSERT_NE(nonzero, nullptr) << pushed.error();
    EXPECT_NE(nonzero->stderr_.find("rejected"), std::string::npos) << nonzero->stderr_;
    SyncSettings s = qev::load_sync_settings();
    EXPECT_EQ(s.consecutive_failures, 1u);
    ASSERT_TRUE(s.last_failure_reason);
    // The stored reason is the kind of error, then git's standard error without the white space
    // around it. Building it from the returned error shows that both describe the same failure.
    EXPECT_EQ(*s.last_failure_reason, "nonzero: " + std::string(qev::text::trim(nonzero->stderr_)));
    ASSERT_TRUE(s.last_failure_ts && s.next_retry_after_ts);
    // A first failure waits 60 seconds. The expected time is worked out from the recorded failure
    // time and not from the clock, so a slow test run does not matter.
    EXPECT_EQ(*s.next_retry_after_ts, qev::next_retry_timestamp(*s.last_failure_ts, std::chrono::seconds(60)));
}

// Both clones change the second line of the same file, which forces a real conflict. The pull must
// settle it without stopping: a's line wins, while b's commit stays in the history below a's.
TEST_F(RealGit, ConflictKeepsTheLocalLinesAndBothHistories) {
    commit(b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
    git(b, {"push", "origin", branch});
    commit(a, "shared.txt", "one\nfrom a\nthree\n", "a edits two");
    ASSERT_TRUE(qev::pull_branch(branch, a));
    EXPECT_EQ(read_text(a / "shared.txt"), "one\nfrom a\nthree\n");
    EXPECT_EQ(git(a, {"log", "--format=%s"}), "a edits two\nb edits two\nbase");
}

// A pull stashes and does not put the changes back, so the entries pile up: one after the first
// round, two after the second. The untracked file shows that new files are stashed as well, since
// git status would list it otherwise.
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
    // Checks the starting point: which of the two directories git uses depends on how it carries
    // out the rebase. Without either, the pull below would have nothing to repair and would prove
    // nothing.
    ASSERT_TRUE(fs::exists(a / ".git" / "rebase-merge") || fs::exists(a / ".git" / "rebase-apply"));
    ASSERT_TRUE(qev::pull_branch(branch, a)) << "the pull after the repair";
    EXPECT_FALSE(fs::exists(a / ".git" / "rebase-merge"));
    EXPECT_EQ(read_text(a / "shared.txt"), "one\nfrom local\nthree\n");
    SyncSettings s = qev::load_sync_settings();
    // Exactly one abort is counted, and it is kept apart from the failures: a repair followed by a
    // good pull leaves consecutive_failures at 0.
    EXPECT_EQ(s.recovered_aborts, 1u);
    EXPECT_EQ(s.consecutive_failures, 0u);
}

TEST_F(RealGit, StoppedRebaseInALinkedWorktreeIsAborted) {
    if (qev::platform::env_get("QEV_HOST_GIT_PORT")) {
        GTEST_SKIP() << "the host git reached from Wine writes a host path into the worktree's .git file";
    }
    fs::path linked = root / "linked";
    // The worktree gets a branch of its own, because git does not check out one branch in two
    // worktrees. It starts from origin's branch, so pulling that branch into it is an ordinary
    // rebase.
    git(a, {"worktree", "add", "-q", "-b", "side", text_of(linked), "origin/" + branch});
    // In a linked worktree .git is a file naming the real git directory, which is where the
    // rebase's state lies. The test depends on this layout, so it is asserted before the rebase is
    // left behind.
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
    // Taken after a successful push and kept as raw text next to the parsed record, so that
    // rewriting the file with equal values but other bytes is noticed too.
    std::string file_before = read_text(qev::settings_path());
    // The fetch fails because the remote has no such branch. This overload takes no mode, so it
    // shows what a pull does when nobody asked for recording.
    auto pulled = qev::pull_branch("no-such-branch", a);
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(std::holds_alternative<qev::git_error::Nonzero>(pulled.error()));
    EXPECT_EQ(qev::load_sync_settings(), before);
    EXPECT_EQ(read_text(qev::settings_path()), file_before);
}

// A home inside the clone that git does not ignore goes into git's stash
// with a pull; one that git ignores, or that lies elsewhere, does not.
TEST_F(RealGit, HomeInsideTheWorkTreeIsFoundUnlessGitIgnoresIt) {
    // The patterns go into the clone's own exclude file, which git reads like a .gitignore but
    // which is not itself part of the work tree, so ignoring does not add a changed file.
    write_text(a / ".git" / "info" / "exclude", ".qev/\nbuild/\n");
    fs::create_directories(root / "plain");
    // The answer depends on the pair: the same home, a/qev-home, is inside when asked from a, but
    // not when asked from b or from a directory in no clone.
    struct Case {
        const char* name;
        fs::path home;
        fs::path dir;
        bool inside;
    };
    const Case cases[] = {
        {"outside every clone", root / "elsewhere", a, false},
        {"inside, not ignored", a / "qev-home", a, true},
        {"below a subdirectory, asked from it", a / "sub" / "home", a / "sub", true},
        {"the clone itself", a, a, true},
        {"ignored by name", a / ".qev", a, false},
        {"in an ignored directory", a / "build" / "qev", a, false},
        {"in the git directory", a / ".git" / "qev", a, false},
        {"in another clone", a / "qev-home", b, false},
        {"asked of a directory in no work tree", a / "qev-home", root / "plain", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes only the directory the question is asked from. The test does not create the homes,
        // so a home need not exist beforehand for the question to be answered.
        fs::create_directories(c.dir);
        ScopedEnv home("QEV_HOME", text_of(c.home));
        auto inside = qev::home_inside_work_tree(c.dir, std::stop_token{});
        ASSERT_TRUE(inside.has_value()) << "cancelled";
        EXPECT_EQ(inside->has_value(), c.inside);
        // Looks into the inner result only if it holds a path; a missing one was already reported
        // by the line above and must not be dereferenced.
        if (c.inside && *inside) {
            EXPECT_EQ(**inside, c.home);
        }
    }
}

#ifndef _WIN32
// The link lies outside the clone and its target inside, so comparing the paths as written would
// miss it. The answer still names the link, which is the home as configured, and not the target.
TEST_F(RealGit, HomeLinkedIntoTheWorkTreeIsFound) {
    fs::create_directories(a / "linked-home");
    fs::create_symlink(a / "linked-home", root / "home-link");
    ScopedEnv home("QEV_HOME", text_of(root / "home-link"));
    auto inside = qev::home_inside_work_tree(a, std::stop_token{});
    ASSERT_TRUE(inside.has_value()) << "cancelled";
    EXPECT_EQ(*inside, root / "home-link");
}
#endif

// The server speaks through POSIX sockets; the Windows build runs no real
// git that could reach it.
#ifndef _WIN32

TEST_F(RealGit, MissingRemoteMarksTheStateFailingWithoutCounting) {
    // An earlier ordinary failure leaves a count and a retry time behind.
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    commit(a, "a.txt", "a\n", "a behind");
    ASSERT_FALSE(qev::push_branch(branch, a));
    // The record of the ordinary failure, kept to show that the next failure changes the state and
    // the reason but leaves the count and the retry time alone.
    SyncSettings before = qev::load_sync_settings();
    ASSERT_EQ(before.consecutive_failures, 1u);

    // Lives to the end of the test, so it is still answering when the push below reaches it. The
    // port is chosen at run time and read back for the URL.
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

// A LoopbackListener's `serve` that answers every HTTP request with `status`.
std::function<bool(int)> answering(std::string status) {
    // The status is captured by value, since the returned function is called long after the
    // parameter has gone.
    return [status](int connection) {
        char request[4096];
        (void)::recv(connection, request, sizeof request, 0);
        // A zero length and "Connection: close" tell git that the answer is complete, so it does
        // not wait for a body. MSG_NOSIGNAL keeps a client that has already left from ending the
        // test process with SIGPIPE.
        const std::string answer = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        return false;
    };
}

// A LoopbackListener's `serve` that hands each connection to git daemon,
// as inetd would, exporting every repository below `base`.
std::function<bool(int)> git_daemon(const fs::path& base) {
    return [base_path = "--base-path=" + base.string()](int connection) {
        // The connection becomes the daemon's standard input and output, which is how --inetd
        // expects to speak to its client. Its error output is discarded so that it stays out of
        // the test's own.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, connection, 0);
        ::posix_spawn_file_actions_adddup2(&actions, connection, 1);
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Kept as std::string because posix_spawnp takes pointers to non-const characters. The
        // array must stay alive until the call returns, as argv only points into it.
        std::string words[] = {"git", "daemon", "--inetd", "--export-all", base_path};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(), nullptr};
        pid_t pid = -1;
        // Waits for the daemon to finish, so the connection stays open for the whole conversation
        // and no ended child is left behind. If the spawn fails there is no child and nothing to
        // wait for.
        if (::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
        ::posix_spawn_file_actions_destroy(&actions);
        return false;
    };
}

// The path has to begin with "/", because it is joined directly to the port number.
std::string http(const qev::test::LoopbackListener& server, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// git's standard error from a failed call, or why there is none.
template <class Value>
std::string failure_text(const qev::Cancellable<std::expected<Value, qev::GitError>>& ran) {
    // Unwraps the result from the outside in: cancelled, succeeded, then the kind of error. Errors
    // other than a nonzero exit have no standard error to show and are turned into text instead.
    if (!ran) return "(cancelled)";
    if (*ran) return "(succeeded)";
    const auto* nonzero = std::get_if<qev::git_error::Nonzero>(&ran->error());
    return nonzero ? nonzero->stderr_ : qev::to_string(ran->error());
}

// A URL and whether git's message about it should be read as a missing remote. The text in what
// appears only in the failure output.
struct TransportCase {
    const char* what;
    std::string url;
    bool missing;
};

// Feeds git's real messages to is_remote_not_found. The URLs contain "404" on purpose, in the
// missing and the other cases alike: a server answering 500 for /team-404/notes.git must not count
// as missing merely because git repeats the URL.
TEST_F(RealGit, MissingRemoteIsToldFromWhatEachTransportSays) {
    // Left empty, so the daemon is a working server that has no repository to offer under the name
    // asked for.
    const fs::path exported = root / "exported";
    fs::create_directories(exported);
    qev::test::LoopbackListener not_found(qev::test::answer_not_found);
    qev::test::LoopbackListener server_error(answering("500 Internal Server Error"));
    qev::test::LoopbackListener hangs_up([](int) { return false; });
    qev::test::LoopbackListener daemon(git_daemon(exported));
    // ssh to a host that runs what git asks for at once: git's own words
    // from the far side.
    write_text(root / "ssh", "#!/bin/sh\nshift\nexec sh -c \"$*\"\n");
    // Git has to execute the script, and a file just written as text is not executable.
    fs::permissions(root / "ssh", fs::perms::owner_all);
    ScopedEnv ssh("GIT_SSH_COMMAND", text_of(root / "ssh"));
    // With "simple", git passes only the host and the command, without options such as a port. The
    // script can therefore drop the first argument with shift and run the rest.
    ScopedEnv variant("GIT_SSH_VARIANT", "simple");
    const std::string daemon_url = "git://127.0.0.1:" + std::to_string(daemon.port());
    const TransportCase cases[] = {
        {"a path", text_of(root / "issue-404-notes.git"), true},
        {"ssh", "ssh://host" + text_of(root / "issue-404-notes.git"), true},
        {"git daemon", daemon_url + "/issue-404-notes.git", true},
        {"smart HTTP answering 404", http(not_found, "/team-404/notes.git"), true},
        {"HTTP answering 500", http(server_error, "/team-404/notes.git"), false},
        {"HTTP that hangs up", http(hangs_up, "/issue-404-notes.git"), false},
        {"git daemon that hangs up", "git://127.0.0.1:" + std::to_string(hangs_up.port()) + "/team-404/notes.git",
         false},
    };
    for (const auto& c : cases) {
        // Uses run_git_in directly, so that the text judged is that of the fetch alone, with no
        // stash, rebase or recording around it. The limit bounds a transport that never answers.
        std::string text = failure_text(qev::run_git_in(a, {"fetch", c.url}, 30s, std::stop_token{}));
        EXPECT_EQ(qev::is_remote_not_found(text), c.missing) << c.what << ": " << text;
    }
}

TEST_F(RealGit, LostPushRacesAreNotAMissingRemote) {
    // git names the remote in its words of a rejected push: here a path
    // with "404" as a word of its own.
    const fs::path shared = root / "team 404" / "notes.git";
    fs::create_directories(shared.parent_path());
    git(root.path(), {"clone", "-q", "--bare", text_of(remote), text_of(shared)});
    // Both clones are pointed at the copy, so that b's push there is what puts a behind.
    for (const fs::path& clone : {a, b}) git(clone, {"remote", "set-url", "origin", text_of(shared)});
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    commit(a, "a.txt", "a\n", "a behind");
    std::string fetch_first = failure_text(qev::push_branch(branch, a, std::stop_token{}));
    // Brings b's commit into a without merging it. Git words the rejection by what it knows:
    // before this fetch it says "(fetch first)", afterwards "(non-fast-forward)", and both
    // wordings are needed below.
    git(a, {"fetch", "origin"});
    std::string non_fast_forward = failure_text(qev::push_branch(branch, a, std::stop_token{}));
    EXPECT_NE(fetch_first.find("(fetch first)"), std::string::npos) << fetch_first;
    EXPECT_NE(non_fast_forward.find("(non-fast-forward)"), std::string::npos) << non_fast_forward;
    // Confirms that the number really stands in the text. Without it, the check that the text is
    // not taken for a missing remote would pass for the wrong reason.
    EXPECT_NE(fetch_first.find("team 404"), std::string::npos) << fetch_first;
    for (const std::string& text : {fetch_first, non_fast_forward}) EXPECT_FALSE(qev::is_remote_not_found(text)) << text;
    EXPECT_NE(qev::load_sync_settings().state, qev::SyncState::Failing);
}

// One of the ways git can be told of an askpass program: through variables set for the case, or
// through the clone's configuration when configured is true.
struct AskpassCase {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    bool configured;  // as core.askPass
};

// A desktop session names an askpass program and a display; git would show
// it for the user name of a remote that asks for one, and a call made for
// nobody would wait out its limit.
TEST_F(RealGit, NoPromptsFailAtOnceWhereAnAskpassProgramWouldAsk) {
    // Refuses every request for want of credentials, so git looks for a user name each time and
    // reaches the point where it would ask.
    qev::test::LoopbackListener server(qev::test::answer_unauthorized);
    git(a, {"remote", "set-url", "origin", http(server, "/private.git")});
    const fs::path asked = root / "asked";
    const fs::path askpass = root / "askpass";
    write_text(askpass, "#!/bin/sh\necho \"$1\" >> '" + text_of(asked) + "'\necho someone\n");
    fs::permissions(askpass, fs::perms::owner_all);
    const AskpassCase cases[] = {
        {"GIT_ASKPASS", {{"GIT_ASKPASS", text_of(askpass)}}, false},
        {"SSH_ASKPASS with a display", {{"SSH_ASKPASS", text_of(askpass)}, {"DISPLAY", ":0"}}, false},
        {"core.askPass", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Holds the case's variables until the end of the loop body, so the next case does not
        // inherit them. The pointers let the vector grow without moving a ScopedEnv.
        std::vector<std::unique_ptr<ScopedEnv>> session;
        for (const auto& [name, value] : c.env) session.push_back(std::make_unique<ScopedEnv>(name, value));
        if (c.configured) git(a, {"config", "core.askPass", text_of(askpass)});
        // Must be gone before the calls that may not prompt, because the last push of the previous
        // case created it.
        fs::remove(asked);

        auto start = std::chrono::steady_clock::now();
        std::string pushed = failure_text(qev::push_branch(branch, a, std::stop_token{}, qev::Prompts::Never));
        std::string pulled = failure_text(qev::pull_branch(branch, a, std::stop_token{},
                                                           qev::MissingRemoteOnFetch::Returned, qev::Prompts::Never));
        // One limit for the push and the pull together. Failing is not enough: a call that failed
        // only after waiting for an answer would still pass the checks below.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "a call waited for an answer";
        EXPECT_TRUE(qev::needs_credentials(pushed)) << pushed;
        EXPECT_TRUE(qev::needs_credentials(pulled)) << pulled;
        EXPECT_FALSE(fs::exists(asked)) << read_text(asked);

        // As before when prompts are not refused: the program is asked, and
        // the remote refuses what it answered.
        std::string answered = failure_text(qev::push_branch(branch, a, std::stop_token{}));
        EXPECT_TRUE(qev::needs_credentials(answered)) << answered;
        // Shows that the program was set up properly and git does use it when allowed to. Without
        // this, its absence above could come from a broken setup.
        EXPECT_TRUE(fs::exists(asked));
        if (c.configured) git(a, {"config", "--unset", "core.askPass"});
    }
}

// The real counterpart of the fake-git table above: git's own message for an HTTP 404 during the
// fetch must lead to the same record as a push to a missing remote. No failure came before, so the
// count stays 0.
TEST_F(RealGit, MissingRemoteFoundByTheFetchIsRecordedWhenAsked) {
    qev::test::LoopbackListener server(qev::test::answer_not_found);
    git(a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.git"});
    auto pulled = qev::pull_branch(branch, a, std::stop_token{}, qev::MissingRemoteOnFetch::Recorded);
    ASSERT_TRUE(pulled.has_value()) << "cancelled";
    ASSERT_FALSE(pulled->has_value());
    SyncSettings s = qev::load_sync_settings();
    EXPECT_EQ(s.state, qev::SyncState::Failing) << pulled->error();
    EXPECT_EQ(s.last_failure_reason, "remote-404");
    EXPECT_EQ(s.consecutive_failures, 0u);
}

#endif

}  // namespace
