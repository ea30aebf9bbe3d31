// The loop's pull away from the user's files, against real git with a local
// bare remote: what a person does at each moment of a pull (a save, a
// rebase, a merge, a checkout, a lock) is found afterwards as they left it.
// The moments are reached through the logging git's faults, which act just
// before the named git runs.
#include "common/loop_pull.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/git_dir.hpp"
#include "common/settings_store.hpp"
#include "common/sync_cycle.hpp"
#include <qev_sync/sync_loop.hpp>
#include "support.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::SyncStatus;
using qev::test::read_text;
using qev::test::shell_text;
using qev::test::text_of;
using qev::test::write_text;

struct Pull : qev::test::GitSandbox {
    Pull() {
        create();
        logging.emplace();
    }

    // b edits the second line of shared.txt and adds b.txt; a has a commit
    // of its own, so the pull replays it.
    void diverge() {
        commit(b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
        commit(b, "b.txt", "b\n", "b adds b.txt");
        git(b, {"push", "origin", branch});
        commit(a, "a.txt", "a\n", "a adds a.txt");
    }

    qev::CycleResult cycle(bool commit_changes = false) {
        qev::SyncLoopOptions options;
        options.commit = commit_changes;
        qev::CycleInput input{.branch = branch,
                              .dir = a,
                              .dirs = *qev::find_git_dirs(a),
                              .options = options,
                              .settled_head = std::nullopt,
                              .own_writes_done = nullptr};
        logging->clear();
        auto ran = qev::run_sync_cycle(input, std::stop_token{});
        if (!ran) throw std::runtime_error("the cycle was cancelled without a stop");
        return *ran;
    }

    // Makes the logging git run `action` (bash, the real git as "$real")
    // once, just before the first git whose arguments hold ` words ` (a
    // pattern of bash's case, between quotes).
    void before_git(const std::string& words, const std::string& action) {
        const std::string once = shell_text(root / "fault.done");
        fault.emplace("QEV_GIT_FAULT", "case \" $* \" in *\" " + words + " \"*) [ -e '" + once + "' ] || { touch '" +
                                           once + "'; " + action + "; };; esac");
    }

    std::string head(const fs::path& dir) { return git(dir, {"rev-parse", "HEAD"}); }
    std::string status(const fs::path& dir) { return git(dir, {"status", "--porcelain"}); }
    std::string user_git() { return "\"$real\" -C '" + shell_text(a) + "'"; }
    bool user_rebasing() { return fs::exists(a / ".git/rebase-merge") || fs::exists(a / ".git/rebase-apply"); }
    qev::GitDirs dirs() { return *qev::find_git_dirs(a); }

    std::optional<qev::test::LoggingGitOnPath> logging;
    std::optional<qev::test::ScopedEnv> fault;
};

bool git_missing() { return !qev::roundtrip::git_available(); }

#define SKIP_WITHOUT_GIT() \
    if (git_missing()) GTEST_SKIP() << "no git on PATH"

// ---- Saves ----------------------------------------------------------------------------

struct SaveCase {
    const char* moment;
    const char* before;  // the git the save comes just before
    const char* file;
    SyncStatus status;
};

// Whenever a person saves, the save is there afterwards, in the work tree
// as saved; and the next cycle with commits on commits it. Nothing is ever
// in the stash.
TEST(LoopPull, ASaveAtEachMomentOfAPullIsKept) {
    SKIP_WITHOUT_GIT();
    const SaveCase cases[] = {
        {"before the replay, during the fetch", "fetch", "shared.txt", SyncStatus::Uncommitted},
        {"before the replay, during the fetch", "fetch", "notes.txt", SyncStatus::Synced},
        {"during the replay", "rebase -X theirs", "shared.txt", SyncStatus::Uncommitted},
        {"during the replay", "rebase -X theirs", "notes.txt", SyncStatus::Synced},
        {"between the replay and the step", "read-tree -m -u", "shared.txt", SyncStatus::Uncommitted},
        {"between the replay and the step", "read-tree -m -u", "notes.txt", SyncStatus::Synced},
        {"after the step", "push", "shared.txt", SyncStatus::Synced},
    };
    const std::string saved = "typed by a person\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.moment) + ", " + c.file);
        Pull t;
        t.diverge();
        const std::string before = t.head(t.a);
        write_text(t.root / "saved", saved);
        t.before_git(c.before, "cp '" + shell_text(t.root / "saved") + "' '" + shell_text(t.a / c.file) + "'");
        qev::CycleResult ran = t.cycle();
        EXPECT_EQ(qev::status_name(ran.report.status), qev::status_name(c.status))
            << ran.report.detail.value_or("") << ran.report.reason.value_or("");
        EXPECT_EQ(read_text(t.a / c.file), saved);
        EXPECT_EQ(t.git(t.a, {"stash", "list"}), "");
        EXPECT_EQ(t.git(t.a, {"symbolic-ref", "--short", "HEAD"}), t.branch);
        if (c.status == SyncStatus::Uncommitted) {
            // Nothing moved: the branch, and every other file, as they were.
            EXPECT_EQ(t.head(t.a), before);
            EXPECT_FALSE(fs::exists(t.a / "b.txt"));
            ASSERT_TRUE(ran.report.detail);
        } else {
            EXPECT_TRUE(ran.changed_after);
            EXPECT_EQ(read_text(t.a / "b.txt"), "b\n");
        }

        t.fault.reset();
        qev::CycleResult next = t.cycle(true);
        EXPECT_EQ(next.report.status, SyncStatus::Synced) << next.report.reason.value_or("");
        EXPECT_EQ(t.git(t.a, {"show", "HEAD:" + std::string(c.file)}) + "\n", saved);
        EXPECT_EQ(t.status(t.a), "");
        EXPECT_EQ(t.head(t.a), t.git(t.remote, {"rev-parse", t.branch}));
    }
}

// ---- The user's own work -------------------------------------------------------------

struct OperationCase {
    const char* name;
    std::function<void(Pull&)> setup;
    std::function<std::string(Pull&)> during_fetch;  // bash, as the user types it
    std::function<void(Pull&)> check;
};

// Begun while the loop fetches (seconds on a real network), the user's
// operation is found by the step's own check and left as it is.
TEST(LoopPull, TheUsersOperationBegunDuringTheFetchIsUntouched) {
    SKIP_WITHOUT_GIT();
    const OperationCase cases[] = {
        {"an interactive rebase stopped at an edit", [](Pull&) {},
         [](Pull& t) {
             return "GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' " + t.user_git() + " rebase -q -i HEAD~1";
         },
         [](Pull& t) {
             EXPECT_TRUE(t.user_rebasing());
             EXPECT_EQ(read_text(t.a / ".git/rebase-merge/head-name"), "refs/heads/" + t.branch + "\n");
         }},
        {"a merge",
         [](Pull& t) {
             t.git(t.a, {"checkout", "-q", "-b", "side"});
             t.commit(t.a, "side.txt", "side\n", "on side");
             t.git(t.a, {"checkout", "-q", t.branch});
         },
         [](Pull& t) { return t.user_git() + " merge -q --no-ff --no-commit side"; },
         [](Pull& t) {
             EXPECT_TRUE(fs::exists(t.a / ".git/MERGE_HEAD"));
             EXPECT_EQ(read_text(t.a / "side.txt"), "side\n");
         }},
        {"a checkout of a new branch", [](Pull&) {},
         [](Pull& t) { return t.user_git() + " checkout -q -b feature"; },
         [](Pull& t) {
             EXPECT_EQ(t.git(t.a, {"symbolic-ref", "--short", "HEAD"}), "feature");
             EXPECT_EQ(t.git(t.a, {"rev-parse", "feature"}), t.git(t.a, {"rev-parse", t.branch}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull t;
        t.diverge();
        c.setup(t);
        const std::string before = t.head(t.a);
        t.before_git("fetch", c.during_fetch(t));
        qev::CycleResult ran = t.cycle();
        EXPECT_EQ(ran.report.status, SyncStatus::Busy) << ran.report.detail.value_or("");
        EXPECT_EQ(t.git(t.a, {"rev-parse", "refs/heads/" + t.branch}), before);
        EXPECT_FALSE(fs::exists(t.a / "b.txt"));
        EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 0u);
        c.check(t);
    }
}

struct LockCase {
    const char* name;
    const char* before;  // the git the lock appears just before; nothing: there from the start
    const char* lock;    // below .git
};

// A lock of git's, found before the pull or appearing during it, leaves the
// branch where it was, on HEAD, with the tree to match; nothing is recorded.
TEST(LoopPull, ALockOfGitsLeavesTheBranchAndTheTreeAsTheyWere) {
    SKIP_WITHOUT_GIT();
    const LockCase cases[] = {
        {"the index's, from the start", nullptr, "index.lock"},
        {"HEAD's, from the start", nullptr, "HEAD.lock"},
        {"the branch's, from the start", nullptr, "refs/heads/@.lock"},
        {"packed-refs', from the start", nullptr, "packed-refs.lock"},
        {"the index's, during the fetch", "fetch", "index.lock"},
        {"the index's, just before the files move", "read-tree -m -u", "index.lock"},
        {"the branch's, just before it moves", "update-ref", "refs/heads/@.lock"},
        {"HEAD's, just before the branch moves", "update-ref", "HEAD.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull t;
        t.diverge();
        std::string name = c.lock;
        if (auto at = name.find('@'); at != std::string::npos) name.replace(at, 1, t.branch);
        const fs::path lock = t.a / ".git" / name;
        if (c.before) {
            t.before_git(c.before, "touch '" + shell_text(lock) + "'");
        } else {
            write_text(lock, "");
        }
        const std::string before = t.head(t.a);
        qev::CycleResult ran = t.cycle();
        EXPECT_EQ(ran.report.status, SyncStatus::Busy) << ran.report.reason.value_or("");
        ASSERT_TRUE(ran.report.detail);
        EXPECT_NE(ran.report.detail->find(text_of(fs::path(name).make_preferred()) + " exists"), std::string::npos)
            << *ran.report.detail;
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(t.git(t.a, {"symbolic-ref", "--short", "HEAD"}), t.branch);
        EXPECT_EQ(t.head(t.a), before);
        EXPECT_EQ(t.status(t.a), "");
        EXPECT_FALSE(fs::exists(t.a / "b.txt"));
        EXPECT_FALSE(fs::exists(qev::settings_path())) << "a lock was recorded";

        // Gone, it is as if it had never been.
        fs::remove(lock);
        t.fault.reset();
        EXPECT_EQ(t.cycle().report.status, SyncStatus::Synced);
        EXPECT_EQ(t.head(t.a), t.git(t.remote, {"rev-parse", t.branch}));
    }
}

// ---- What the report says -------------------------------------------------------------

TEST(LoopPull, NamesTheFilesWhoseRemoteChangeTheLocalOneReplaced) {
    SKIP_WITHOUT_GIT();
    Pull t;
    t.commit(t.a, "notes.md", "1\n2\n3\n4\n5\n6\n7\n", "notes");
    t.git(t.a, {"push", "origin", t.branch});
    t.git(t.b, {"pull", "-q", "origin", t.branch});
    // Both change line 2 of shared.txt; in notes.md each a line of its own.
    t.commit(t.b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
    t.commit(t.b, "notes.md", "1\n2\n3\n4\n5\n6\nb\n", "b edits seven");
    t.git(t.b, {"push", "origin", t.branch});
    const std::string b_commit = t.git(t.b, {"rev-parse", "--short", "HEAD~1"});
    t.commit(t.a, "shared.txt", "one\nfrom a\nthree\n", "a edits two");
    t.commit(t.a, "notes.md", "a\n2\n3\n4\n5\n6\n7\n", "a edits one");

    qev::CycleResult ran = t.cycle();
    ASSERT_EQ(ran.report.status, SyncStatus::Synced) << ran.report.reason.value_or("") << ran.report.detail.value_or("");
    EXPECT_EQ(ran.report.overwritten, std::vector<std::string>{"shared.txt"});
    EXPECT_EQ(ran.report.detail, "the remote's change to shared.txt in " + b_commit + " was replaced by the local one");
    EXPECT_EQ(read_text(t.a / "shared.txt"), "one\nfrom a\nthree\n");
    EXPECT_EQ(read_text(t.a / "notes.md"), "a\n2\n3\n4\n5\n6\nb\n");
    EXPECT_EQ(ran.report.pulled, 2u);
    EXPECT_EQ(ran.report.pushed, 2u);
}

// An amend of a commit already pushed replays to nothing: nothing is
// pushed, and the report says so.
TEST(LoopPull, CountsWhatReallyMovedAfterAnAmend) {
    SKIP_WITHOUT_GIT();
    Pull t;
    t.commit(t.a, "a.txt", "a\n", "from a");
    t.git(t.a, {"push", "origin", t.branch});
    t.git(t.b, {"pull", "-q", "origin", t.branch});
    t.commit(t.b, "b.txt", "b\n", "from b");
    t.git(t.b, {"push", "origin", t.branch});
    t.git(t.a, {"commit", "-q", "--amend", "-m", "from a, reworded"});

    qev::CycleResult ran = t.cycle();
    auto runs = t.logging->subcommands();
    EXPECT_EQ(std::ranges::count(runs, "push"), 0) << "nothing to push, and no push";
    ASSERT_EQ(ran.report.status, SyncStatus::Synced) << ran.report.reason.value_or("") << ran.report.detail.value_or("");
    EXPECT_EQ(ran.report.pulled, 2u);
    EXPECT_EQ(ran.report.pushed, 0u);
    EXPECT_EQ(t.head(t.a), t.git(t.remote, {"rev-parse", t.branch}));
}

// ---- Other machines ----------------------------------------------------------------

struct RaceCase {
    const char* name;
    int lost;  // pushes that lose the race: b pushes just before each
    SyncStatus status;
    std::uint32_t failures;
};

// A push refused because another machine pushed first is tried again at
// once, after a fetch and a replay; only a push that still fails after
// three is a failure, recorded once.
TEST(LoopPull, APushThatLostARaceIsTriedAgainAtOnce) {
    SKIP_WITHOUT_GIT();
    const RaceCase cases[] = {
        {"lost once", 1, SyncStatus::Synced, 0},
        {"lost three times", 3, SyncStatus::Failed, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull t;
        t.commit(t.a, "a.txt", "a\n", "from a");
        const std::string b = shell_text(t.b);
        const std::string count = shell_text(t.root / "lost");
        t.fault.emplace("QEV_GIT_FAULT",
                        "case \" $* \" in *\" push \"*) n=$(cat '" + count + "' 2>/dev/null || echo 0); if [ $n -lt " +
                            std::to_string(c.lost) + " ]; then echo $((n + 1)) > '" + count + "'; echo \"b $n\" > '" + b +
                            "/b$n.txt'; \"$real\" -C '" + b + "' add -A; \"$real\" -C '" + b +
                            "' commit -q -m \"b $n\"; \"$real\" -C '" + b + "' push -q origin HEAD; fi;; esac");
        qev::CycleResult ran = t.cycle();
        auto runs = t.logging->subcommands();
        EXPECT_EQ(qev::status_name(ran.report.status), qev::status_name(c.status)) << ran.report.reason.value_or("");
        EXPECT_EQ(std::ranges::count(runs, "fetch"), std::min(c.lost + 1, 3));
        qev::SyncSettings record = qev::load_sync_settings();
        EXPECT_EQ(record.consecutive_failures, c.failures);
        EXPECT_EQ(record.next_retry_after_ts.has_value(), c.failures > 0);
        if (c.status == SyncStatus::Synced) {
            EXPECT_EQ(ran.report.pushed, 1u);
            EXPECT_EQ(ran.report.pulled, 1u);
            EXPECT_EQ(t.git(t.remote, {"log", "-1", "--format=%s", t.branch}), "from a");
        } else {
            ASSERT_TRUE(ran.report.reason);
            EXPECT_NE(ran.report.reason->find("fetch first"), std::string::npos) << *ran.report.reason;
        }
    }
}

// Three machines, each with a home of its own, saving their own files under
// `qev-sync watch --commit` moments apart: each commits once, and their
// pushes race. A push that lost is fetched, replayed and pushed again at
// once, so with three pushes in all none can lose three times: no failure,
// no backoff, and they end in one commit holding every last save.
TEST(LoopPull, ThreeMachinesWithHomesOfTheirOwnConverge) {
    SKIP_WITHOUT_GIT();
    Pull t;
    t.logging.reset();
    const fs::path c = t.root / "c";
    t.git(t.root.path(), {"clone", "-q", text_of(t.remote), text_of(c)});
    const std::vector<fs::path> clones{t.a, t.b, c};
    std::vector<qev::platform::Child> watches;
    for (std::size_t n = 0; n < clones.size(); ++n) {
        auto watch = qev::platform::Child::spawn(
            {.program = QEV_SYNC_PROGRAM,
             .args = {"watch", t.branch, "-C", text_of(clones[n]), "--commit", "--quiet", "1", "--interval", "2",
                      "--json"},
             .env_overrides = {{"QEV_HOME", text_of(t.root / ("home" + std::to_string(n)))}}});
        ASSERT_TRUE(watch);
        watches.push_back(std::move(*watch));
    }
    std::vector<std::string> last(clones.size());
    for (int save = 0; save < 3; ++save) {
        for (std::size_t n = 0; n < clones.size(); ++n) {
            last[n] = std::to_string(n) + " saved " + std::to_string(save);
            write_text(clones[n] / ("file" + std::to_string(n) + ".txt"), last[n] + "\n");
            std::this_thread::sleep_for(100ms);
        }
    }
    auto agreed = [&] {
        const std::string head = t.git(t.remote, {"rev-parse", t.branch});
        for (std::size_t n = 0; n < clones.size(); ++n) {
            auto shown = t.run(t.remote, {"show", t.branch + ":file" + std::to_string(n) + ".txt"});
            if (!shown.success() || qev::text::trim(shown.stdout_) != last[n]) return false;
            if (t.git(clones[n], {"rev-parse", "HEAD"}) != head) return false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool converged = false;
    while (!(converged = agreed()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200ms);
    std::string reports;
    for (auto& watch : watches) {
        watch.terminate_tree();
        auto ended = watch.wait();
        ASSERT_TRUE(ended);
        reports += ended->out;
    }
    EXPECT_TRUE(converged) << reports;
    EXPECT_EQ(reports.find("\"status\":\"failed\""), std::string::npos) << reports;
    EXPECT_EQ(reports.find("\"status\":\"waiting\""), std::string::npos) << reports;
    for (const auto& clone : clones) EXPECT_EQ(t.status(clone), "");
}

// ---- After a kill ----------------------------------------------------------------------

TEST(LoopPull, AKilledRunsLeftoversArePutRightAndTheUsersRebaseIsNot) {
    SKIP_WITHOUT_GIT();
    {
        SCOPED_TRACE("a replay left stopped in the loop's own tree");
        Pull t;
        t.diverge();
        EXPECT_EQ(t.cycle().report.status, SyncStatus::Synced);  // makes the tree
        const fs::path own = qev::replay_tree(t.dirs());
        t.git(t.b, {"pull", "-q", "--rebase", "origin", t.branch});
        t.commit(t.b, "shared.txt", "one\nb again\nthree\n", "b again");
        t.git(t.b, {"push", "origin", t.branch});
        t.commit(t.a, "shared.txt", "one\na again\nthree\n", "a again");
        t.git(t.a, {"fetch", "-q", "origin"});
        ASSERT_FALSE(t.run(own, {"rebase", "origin/" + t.branch, t.head(t.a)}).success());
        ASSERT_TRUE(qev::rebase_state_in(qev::find_git_dirs(own)->git_dir));

        ASSERT_TRUE(qev::clean_up_after_kill(t.a, t.dirs(), t.branch, std::stop_token{}));
        EXPECT_FALSE(qev::rebase_state_in(qev::find_git_dirs(own)->git_dir));
        EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 1u);
        EXPECT_EQ(t.cycle().report.status, SyncStatus::Synced);
    }
    {
        SCOPED_TRACE("the user's rebase, begun after a kill, with an older version's marker beside it");
        Pull t;
        t.leave_stopped_rebase(t.a);
        write_text(t.a / ".git/qev-sync-rebase", text_of(t.a));
        ASSERT_TRUE(qev::clean_up_after_kill(t.a, t.dirs(), t.branch, std::stop_token{}));
        qev::CycleResult ran = t.cycle();
        EXPECT_EQ(ran.report.status, SyncStatus::Busy);
        EXPECT_TRUE(t.user_rebasing());
        EXPECT_TRUE(t.logging->runs().empty());
        EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 0u);
    }
}

struct JournalCase {
    const char* name;
    bool files_written;  // the step's first write happened
    bool branch_moved;   // by someone else, after the kill
    bool finished;       // the restart moves the branch to NEW
};

// A kill between the step's two writes: the start after it finishes the
// step when the index still holds exactly what the step wrote and the
// branch is where it was, and otherwise leaves everything alone.
TEST(LoopPull, AStepKilledHalfWayIsFinishedOnlyWhenNothingMovedSince) {
    SKIP_WITHOUT_GIT();
    const JournalCase cases[] = {
        {"killed after the files moved", true, false, true},
        {"killed before the files moved", false, false, false},
        {"the branch moved since", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pull t;
        t.commit(t.b, "b.txt", "b\n", "from b");
        t.git(t.b, {"push", "origin", t.branch});
        t.git(t.a, {"fetch", "-q", "origin"});
        const std::string old_head = t.head(t.a);
        const std::string new_head = t.git(t.a, {"rev-parse", "origin/" + t.branch});
        fs::create_directories(t.a / ".git/qev-sync");
        write_text(t.a / ".git/qev-sync/moving", old_head + " " + new_head + "\n");
        if (c.files_written) t.git(t.a, {"read-tree", "-m", "-u", old_head, new_head});
        if (c.branch_moved) t.git(t.a, {"commit", "-q", "-m", "the user's commit of what they found"});
        const std::string branch_before = t.head(t.a);

        t.logging->clear();
        ASSERT_TRUE(qev::clean_up_after_kill(t.a, t.dirs(), t.branch, std::stop_token{}));
        EXPECT_EQ(t.head(t.a), c.finished ? new_head : branch_before);
        EXPECT_FALSE(fs::exists(t.a / ".git/qev-sync/moving"));
        if (c.finished) {
            EXPECT_EQ(t.status(t.a), "");
        }
    }
}

#ifndef _WIN32

struct KillCase {
    const char* step;
    const char* before;  // the git whose start the kill comes at, as before_git takes it
    const char* action = "";  // bash run first, as that git, ending in ";"
    std::uint32_t recovered = 0;
};

// qev-sync watch killed with SIGKILL at each step of a pull: a loop started
// afterwards puts right what it left, the user's tree holds all it held,
// and the clones end in step. (The kill is the fault's: its git's parent is
// qev-sync itself.)
TEST(LoopPull, AWatchKilledAtEachStepOfAPullSyncsOnceRestarted) {
    SKIP_WITHOUT_GIT();
    const KillCase cases[] = {
        {"the fetch", "fetch"},
        // A replay stopped half way, as a kill in its midst leaves it.
        {"the replay", "rebase -X theirs", "\"$real\" \"$@\" --exec false >/dev/null 2>&1;", 1},
        {"the listing of the replay", "rev-list \"*\"..HEAD"},
        {"the merge that names what was overwritten", "merge-tree"},
        {"the files' move", "read-tree -m -u"},
        {"the branch's move", "update-ref"},
        {"the push", "push"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        Pull t;
        t.diverge();
        t.before_git(c.before, std::string(c.action) + " kill -9 $PPID; exit 1");
        auto watch = qev::platform::Child::spawn(
            {.program = QEV_SYNC_PROGRAM,
             .args = {"watch", t.branch, "-C", text_of(t.a), "--interval", "3600", "--quiet", "0.2"}});
        ASSERT_TRUE(watch);
        auto ended = watch->wait({});
        ASSERT_TRUE(ended);
        EXPECT_FALSE(ended->success());
        ASSERT_TRUE(fs::exists(t.root / "fault.done")) << "the watch ended before the step: " << ended->err;
        EXPECT_FALSE(t.user_rebasing());
        t.fault.reset();

        std::stop_source stop;
        std::optional<qev::SyncReport> first;
        auto loop = qev::run_sync_loop(t.branch, t.a, {}, [&](const qev::SyncReport& report) {
            first = report;
            stop.request_stop();
        }, stop.get_token());
        ASSERT_TRUE(loop);
        ASSERT_TRUE(first);
        EXPECT_EQ(qev::status_name(first->status), "synced") << first->reason.value_or("") << first->detail.value_or("");
        EXPECT_EQ(t.status(t.a), "");
        EXPECT_EQ(read_text(t.a / "a.txt"), "a\n");
        EXPECT_EQ(read_text(t.a / "b.txt"), "b\n");
        EXPECT_EQ(t.git(t.remote, {"log", "--format=%s", t.branch}), "a adds a.txt\nb adds b.txt\nb edits two\nbase");
        EXPECT_EQ(qev::load_sync_settings().recovered_aborts, c.recovered);
        auto own = qev::find_git_dirs(qev::replay_tree(t.dirs()));
        ASSERT_TRUE(own);
        EXPECT_FALSE(qev::rebase_state_in(own->git_dir));
    }
}

#endif

}  // namespace
