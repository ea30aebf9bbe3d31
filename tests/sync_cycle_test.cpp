// The sync loop's cycle and what it reads from the git directory: crafted
// .git layouts for the file-only checks, real git with a local bare remote
// for the cycle, git runs counted through a logging wrapper.
#include "common/sync_cycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <thread>
#include <string>
#include <vector>

#include <qev_sync/editor_files.hpp>
#include <qev_sync/timestamp.hpp>
#include "common/git_dir.hpp"
#include "common/loop_pull.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include "support.hpp"


namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::SyncStatus;
using qev::test::read_text;
using qev::test::TempDir;
using qev::test::text_of;
using qev::test::write_text;
using Names = std::vector<std::string>;

// ---- The git directory, from files --------------------------------------------------

struct DirsCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below a fresh base; "@" stands for the base
    // Empty when find_git_dirs must find nothing. The test then stops after comparing presence, so
    // common_dir is read only in rows where this is set.
    std::optional<std::string> git_dir;                      // relative to the base
    std::optional<std::string> common_dir;
};

// Each row builds a tree below a fresh base and asks find_git_dirs about base/work. A .git entry
// counts only when it leads to a directory with a HEAD file, so a gitdir line to a missing place
// and a .git without HEAD both give nothing. A commondir file is taken relative to the git
// directory it lies in: "../.." in main/.git/worktrees/w leads to main/.git, where a linked work
// tree's refs are shared.
TEST(GitDirs, FoundFromDotGitOrItsGitdirLine) {
    const DirsCase cases[] = {
        {"none", {}, std::nullopt, std::nullopt},
        {"a .git directory", {{"work/.git/HEAD", "ref: refs/heads/main\n"}}, "work/.git", "work/.git"},
        {"a linked work tree",
         {{"work/.git", "gitdir: @/main/.git/worktrees/w\n"},
          {"main/.git/worktrees/w/HEAD", ""},
          {"main/.git/worktrees/w/commondir", "../..\n"}},
         "main/.git/worktrees/w",
         "main/.git/worktrees/w/../.."},
        {"a submodule, relative", {{"work/.git", "gitdir: ../mod\n"}, {"mod/HEAD", ""}}, "work/../mod", "work/../mod"},
        {"a gitdir that does not exist", {{"work/.git", "gitdir: @/gone\n"}}, std::nullopt, std::nullopt},
        {"a .git directory without HEAD", {{"work/.git/rebase-merge/x", ""}}, std::nullopt, std::nullopt},
        {"a .git file without gitdir", {{"work/.git", "nothing\n"}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        fs::create_directories(base / "work");
        // Bound by value, so that putting the base into `content` changes a copy and leaves the
        // const table as it is. The path has to be filled in here because the temporary
        // directory's name is not known when the table is written.
        for (auto [name, content] : c.files) {
            for (std::size_t at; (at = content.find('@')) != std::string::npos;) content.replace(at, 1, text_of(base.path()));
            fs::create_directories((base / name).parent_path());
            write_text(base / name, content);
        }
        auto dirs = qev::find_git_dirs(base / "work");
        ASSERT_EQ(dirs.has_value(), c.git_dir.has_value());
        // The assertion above has already made both sides agree, so an empty result at this point
        // is the expected one and there are no paths to compare.
        if (!dirs) continue;
        // Both sides are normalised first, since the expected paths keep their dots:
        // main/.git/worktrees/w/../.. and main/.git are the same directory but differ as text.
        EXPECT_EQ(fs::weakly_canonical(dirs->git_dir), fs::weakly_canonical(base / *c.git_dir));
        EXPECT_EQ(fs::weakly_canonical(dirs->common_dir), fs::weakly_canonical(base / *c.common_dir));
    }
}

// One .git layout and what both readers must make of it. The two answers are independent: during a
// rebase of main, `branch` is still main while `busy` is set. An empty `busy` means that nothing
// in the files keeps a cycle on main from running.
struct BusyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below .git
    std::optional<std::string> branch;                       // checked_out_branch
    std::optional<std::string> busy;                          // work_tree_busy for "main"
};

// HEAD gives the branch unless a rebase has left a head-name file, which then names it although
// HEAD is detached. The name is all that follows refs/heads/, so main/x is a different branch from
// main, and a line ending of \r\n is not part of it. In the rows for am, merge, cherry-pick and
// revert HEAD stays on main, so the marker file alone must make the tree busy. The applying file
// is what tells a git am from a rebase that also uses rebase-apply.
TEST(GitDirs, BusyFromFilesAlone) {
    const std::string on_main = "ref: refs/heads/main\n";
    const std::string detached = "0123456789abcdef0123456789abcdef01234567\n";
    const BusyCase cases[] = {
        {"on the branch", {{"HEAD", on_main}}, "main", std::nullopt},
        {"another branch", {{"HEAD", "ref: refs/heads/other\n"}}, "other", "other is checked out, not main"},
        {"a branch with a slash", {{"HEAD", "ref: refs/heads/main/x\r\n"}}, "main/x", "main/x is checked out, not main"},
        {"detached", {{"HEAD", detached}}, std::nullopt, "HEAD is detached, not on main"},
        {"no HEAD", {}, std::nullopt, "HEAD is detached, not on main"},
        {"a rebase of main", {{"HEAD", detached}, {"rebase-merge/head-name", "refs/heads/main\n"}}, "main",
         "a rebase is in progress"},
        {"an apply rebase of other", {{"HEAD", detached}, {"rebase-apply/head-name", "refs/heads/other\n"}},
         "other", "a rebase is in progress"},
        {"git am", {{"HEAD", on_main}, {"rebase-apply/applying", ""}}, "main", "a git am is in progress"},
        {"a merge", {{"HEAD", on_main}, {"MERGE_HEAD", detached}}, "main", "a merge is in progress"},
        {"a cherry-pick", {{"HEAD", on_main}, {"CHERRY_PICK_HEAD", detached}}, "main", "a cherry-pick is in progress"},
        {"a revert", {{"HEAD", on_main}, {"REVERT_HEAD", detached}}, "main", "a revert is in progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir base;
        fs::path git_dir = base / "work/.git";
        fs::create_directories(git_dir);
        for (const auto& [name, content] : c.files) {
            fs::create_directories((git_dir / name).parent_path());
            write_text(git_dir / name, content);
        }
        // The git directory and the common directory are one here, as in a plain clone. They
        // differ only for a linked work tree.
        qev::GitDirs dirs{git_dir, git_dir};
        EXPECT_EQ(qev::checked_out_branch(dirs), c.branch);
        EXPECT_EQ(qev::work_tree_busy(dirs, "main"), c.busy);
    }
}

// The loose file wins over packed-refs, because git leaves the packed line as it was when a ref
// moves and the line is then out of date. A packed line must match the full name: refs/heads/main2
// and refs/heads/xmain both resemble refs/heads/main, and neither may give its id.
TEST(GitDirs, ARefFromItsLooseFileOrPackedRefs) {
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    const std::string other = "89abcdef0123456789abcdef0123456789abcdef";
    const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>>> cases{
        {{}, std::nullopt},
        {{{"refs/heads/main", id + "\n"}}, id},
        {{{"packed-refs", "# pack-refs with: peeled fully-peeled sorted\n" + id + " refs/heads/main\n"}}, id},
        {{{"refs/heads/main", id + "\n"}, {"packed-refs", other + " refs/heads/main\n"}}, id},
        {{{"packed-refs", id + " refs/heads/main2\n" + id + " refs/heads/xmain\n"}}, std::nullopt},
    };
    for (const auto& [files, expected] : cases) {
        TempDir base;
        for (const auto& [name, content] : files) {
            fs::create_directories((base / name).parent_path());
            write_text(base / name, content);
        }
        // The rows have no names, so a failure prints the files of its row instead. The same
        // directory serves as git directory and common directory.
        EXPECT_EQ(qev::ref_from_files({base.path(), base.path()}, "refs/heads/main"), expected)
            << ::testing::PrintToString(files);
    }
}

// HEAD is on main and no operation is under way, so the lock file by itself has to make the tree
// busy. The four locks cover the index, HEAD, the branch's own ref and packed-refs, and so a lock
// two levels down beside the ref as well as those at the top of .git.
TEST(GitDirs, EachLockOfGitsIsNamedAndLeftAlone) {
    for (const char* lock : {"index.lock", "HEAD.lock", "refs/heads/main.lock", "packed-refs.lock"}) {
        SCOPED_TRACE(lock);
        TempDir base;
        fs::path git_dir = base / ".git";
        fs::create_directories(git_dir / "refs" / "heads");
        write_text(git_dir / "HEAD", "ref: refs/heads/main\n");
        write_text(git_dir / lock, "");
        qev::GitDirs dirs{git_dir, git_dir};
        auto busy = qev::work_tree_busy(dirs, "main");
        ASSERT_TRUE(busy);
        // The message is expected to hold the path in the platform's own separators. The names in
        // the list use forward slashes, so on Windows refs/heads/main.lock would not be found in
        // the text without make_preferred.
        EXPECT_NE(busy->find(text_of((git_dir / lock).make_preferred())), std::string::npos) << *busy;
        // A lock can belong to a git that is still writing, so the check may report it but must
        // not remove it.
        EXPECT_TRUE(fs::exists(git_dir / lock));
        // Watched, so that its removal ends the busy state at once.
        auto watched = qev::busy_entries(dirs, "main");
        EXPECT_NE(std::ranges::find(watched, (git_dir / lock).make_preferred()), watched.end());
    }
}

// ---- The cycle against real git ------------------------------------------------------

// A remote, two clones, a private record and git runs logged.
struct Cycle : qev::test::GitSandbox {
    // The wrapper is made after create(), so the repositories are built with the git that was on
    // PATH before. A plain member would already exist when this body starts, which is why
    // `logging` is an optional filled in here. As a member of the derived struct it also goes
    // before the sandbox does, so its changes to the environment are undone first.
    Cycle() {
        create();
        logging.emplace();
    }

    // Runs one cycle on clone `a`. An empty `settled` stands for no earlier result, and the cycle
    // then asks the remote even when the tree is clean; passing the head of an earlier cycle lets
    // it stop after a single status. An empty return would mean the cycle was cancelled.
    qev::Cancellable<qev::CycleResult> cycle(const std::string& on_branch, bool commit_changes,
                                             std::optional<std::string> settled = std::nullopt) {
        qev::SyncLoopOptions options;
        options.commit = commit_changes;
        options.leave_out = leave_out;
        qev::CycleInput input{.branch = on_branch,
                              .dir = a,
                              .dirs = *qev::find_git_dirs(a),
                              .options = options,
                              .settled_head = std::move(settled),
                              .own_writes_done = [this] { ++own_writes; }};
        // Cleared right before the run, so that nothing logged during a test's setup or an earlier
        // cycle counts among the runs of this one.
        logging->clear();
        // A default-made stop_token has no source behind it and can never be asked to stop, so
        // callers may treat an empty result as an error.
        return qev::run_sync_cycle(input, std::stop_token{});
    }

    std::string head(const fs::path& dir) { return git(dir, {"rev-parse", "HEAD"}); }

    std::optional<qev::test::LoggingGitOnPath> logging;
    // Counts the calls of own_writes_done: 1 after a cycle that pulled files into `a`, 0 after one
    // that only pushed. It is not reset between cycles.
    int own_writes = 0;
    // Patterns added to the cycle's options. cycle() copies them on each call, so a test sets them
    // beforehand.
    std::vector<std::string> leave_out;
};

// Asked before a Cycle is made, because its constructor creates repositories at once and would
// fail the test on a machine without git instead of skipping it.
bool git_missing() { return !qev::roundtrip::git_available(); }

// One situation in a sandbox of its own: `setup` shapes the repositories, the cycle runs once, the
// common fields are compared, and `check` looks at what is particular to the row.
struct CycleCase {
    const char* name;
    // Runs before the log is cleared, so git commands used here are not expected in `runs`.
    std::function<void(Cycle&)> setup;
    bool commit;
    SyncStatus status;
    std::uint64_t pulled;
    std::uint64_t pushed;
    // The git subcommands in order and in full: one run too many fails the row as surely as one
    // too few. Empty where files below .git or the saved settings already decide the outcome
    // without git.
    Names runs;
    // May be null, for rows where the status, the counts and the runs say it all.
    std::function<void(Cycle&, const qev::CycleResult&)> check;
    const char* on_branch = nullptr;  // the sandbox's branch when not given
};

// What the remote's branch holds, newest first.
#define REMOTE_LOG(t) (t).git((t).remote, {"log", "--format=%s", (t).branch})

// The lists of runs show the cycle's path. A status looks for local changes, which add and commit
// take in when commits are on; fetch and rev-list then compare with the remote. Remote commits
// come in through read-tree and update-ref, after a rebase in a separate work tree when both sides
// have moved. A push follows when there is something to publish, and a last status closes a cycle
// that committed or pulled.
TEST(SyncCycle, EachSituationGivesItsStatusWithTheGitRunsItNeeds) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    // The shortest list of runs that still reaches the remote. With nothing to pull or push the
    // cycle ends after rev-list.
    const Names compare{"status", "fetch", "rev-list"};
    auto nothing = [](Cycle&) {};
    const CycleCase cases[] = {
        {"in step", nothing, false, SyncStatus::InStep, 0, 0, compare, nullptr},
        {"behind", [](Cycle& t) { t.commit(t.b, "b.txt", "b\n", "from b"); t.git(t.b, {"push", "origin", t.branch}); },
         false, SyncStatus::Synced, 1, 0, {"status", "fetch", "rev-list", "rev-parse", "read-tree", "update-ref", "status"},
         [](Cycle& t, const qev::CycleResult&) {
             // The three checks belong together. read-tree brings in the files and the index while
             // update-ref moves the branch, so a pull that did only one of these would leave
             // status with changes to show or the head behind b's.
             EXPECT_EQ(read_text(t.a / "b.txt"), "b\n");
             EXPECT_EQ(t.git(t.a, {"status", "--porcelain"}), "");
             EXPECT_EQ(t.head(t.a), t.head(t.b));
             EXPECT_EQ(t.own_writes, 1);
         }},
        {"ahead", [](Cycle& t) { t.commit(t.a, "a.txt", "a\n", "from a"); }, false, SyncStatus::Synced, 0, 1,
         {"status", "fetch", "rev-list", "push"},
         [](Cycle& t, const qev::CycleResult&) {
             EXPECT_EQ(REMOTE_LOG(t), "from a\nbase");
             EXPECT_EQ(t.own_writes, 0);
         }},
        {"diverged",
         [](Cycle& t) {
             // The two sides touch different files, so a's commit replays on top of b's without a
             // conflict. That gives one commit pulled and one pushed.
             t.commit(t.b, "b.txt", "b\n", "from b");
             t.git(t.b, {"push", "origin", t.branch});
             t.commit(t.a, "a.txt", "a\n", "from a");
         },
         false, SyncStatus::Synced, 1, 1,
         {"status", "fetch", "rev-list", "rev-parse", "worktree", "read-tree", "worktree", "rebase", "rev-list", "merge-tree",
          "read-tree", "update-ref", "push", "status"},
         [](Cycle& t, const qev::CycleResult& r) {
             // Three lines and no merge commit: a's commit was replayed onto b's, which keeps the
             // history straight.
             EXPECT_EQ(REMOTE_LOG(t), "from a\nfrom b\nbase");
             EXPECT_EQ(t.git(t.a, {"status", "--porcelain"}), "");
             EXPECT_EQ(read_text(t.a / "b.txt"), "b\n");
             EXPECT_TRUE(r.report.overwritten.empty());
             // The user's stash and branches show nothing of the pull.
             EXPECT_EQ(t.git(t.a, {"stash", "list"}), "");
             EXPECT_EQ(t.git(t.a, {"branch", "--format=%(refname)"}), "refs/heads/" + t.branch);
             // git worktree list names the loop's own tree, locked, and says whose it is.
             const std::string listed = t.git(t.a, {"worktree", "list", "--porcelain"});
             // The newline in front ties the match to the start of a line in the porcelain output,
             // where git puts the word locked and then the reason given for it.
             EXPECT_NE(listed.find("\nlocked qev-sync: the sync loop replays local commits here"), std::string::npos)
                 << listed;
         }},
        {"a remote without the branch",
         [](Cycle& t) {
             // The branch exists in `a` alone, and the push creates it at the remote. The count is
             // 1 and not 2, since "base" is already there through the sandbox's branch and only
             // "on fresh" is new.
             t.git(t.a, {"checkout", "-q", "-b", "fresh"});
             t.commit(t.a, "a.txt", "a\n", "on fresh");
         },
         false, SyncStatus::Synced, 0, 1, {"status", "fetch", "rev-list", "push"},
         [](Cycle& t, const qev::CycleResult&) {
             EXPECT_EQ(t.git(t.remote, {"log", "-1", "--format=%s", "fresh"}), "on fresh");
         },
         "fresh"},
        {"ignored files and directories present",
         [](Cycle& t) {
             // The ignore file is committed and pushed first. Left untracked it would be a local
             // change, and left unpushed a commit ahead, and in neither case would the clone be in
             // step.
             t.commit(t.a, ".gitignore", "*.o\nbuild/\n", "ignore");
             t.git(t.a, {"push", "origin", t.branch});
             write_text(t.a / "main.o", "object");
             fs::create_directories(t.a / "build" / "deep");
             write_text(t.a / "build" / "deep" / "out", "built");
         },
         false, SyncStatus::InStep, 0, 0, compare, nullptr},
        {"uncommitted without commit", [](Cycle& t) { write_text(t.a / "new.txt", "half typed"); }, false,
         SyncStatus::Uncommitted, 0, 0, {"status"},
         [](Cycle& t, const qev::CycleResult&) {
             // A single status ends this cycle. The unfinished file must be neither stashed away
             // nor changed, so both places are checked.
             EXPECT_EQ(t.git(t.a, {"stash", "list"}), "");
             EXPECT_EQ(read_text(t.a / "new.txt"), "half typed");
         }},
        {"uncommitted with commit", [](Cycle& t) { write_text(t.a / "new.txt", "kept"); }, true, SyncStatus::Synced,
         0, 1, {"status", "add", "commit", "rev-parse", "fetch", "rev-list", "push", "status"},
         [](Cycle& t, const qev::CycleResult& r) {
             EXPECT_TRUE(r.report.committed);
             EXPECT_FALSE(r.changed_after);
             // The message is the cycle's own, and the one commit pushed is the one it made from
             // new.txt.
             EXPECT_EQ(REMOTE_LOG(t), "Local changes, committed by qev-sync\nbase");
         }},
        {"a user's rebase in progress", [](Cycle& t) { t.leave_stopped_rebase(t.a); }, false, SyncStatus::Busy, 0, 0,
         {},
         [](Cycle& t, const qev::CycleResult& r) {
             EXPECT_EQ(r.report.detail, "a rebase is in progress");
             // Git keeps a rebase's state under one of two names, depending on how it applies the
             // commits, so either directory proves that the user's rebase is still there.
             EXPECT_TRUE(fs::exists(t.a / ".git/rebase-merge") || fs::exists(t.a / ".git/rebase-apply"));
             // This counts rebases the tool has ended itself. It stays 0 because a user's rebase
             // is left alone; the modify/delete row, where the cycle ends its own replay, expects
             // 1.
             EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 0u);
         }},
        {"a user's merge in progress",
         [](Cycle& t) {
             t.commit(t.b, "b.txt", "b\n", "from b");
             t.git(t.b, {"push", "origin", t.branch});
             t.git(t.a, {"fetch", "-q", "origin"});
             // `a` has no commit of its own, so without --no-ff git would fast-forward, finish at
             // once and leave no MERGE_HEAD. --no-commit then keeps the merge open.
             t.git(t.a, {"merge", "--no-ff", "--no-commit", "origin/" + t.branch});
         },
         false, SyncStatus::Busy, 0, 0, {},
         [](Cycle& t, const qev::CycleResult& r) {
             EXPECT_EQ(r.report.detail, "a merge is in progress");
             EXPECT_TRUE(fs::exists(t.a / ".git/MERGE_HEAD"));
         }},
        {"another branch checked out", [](Cycle& t) { t.git(t.a, {"checkout", "-q", "-b", "other"}); }, false,
         SyncStatus::Busy, 0, 0, {},
         [](Cycle& t, const qev::CycleResult& r) { EXPECT_EQ(r.report.detail, "other is checked out, not " + t.branch); }},
        {"the retry time in the future",
         [](Cycle&) {
             // A failure is saved as if by an earlier cycle, with its retry about an hour off.
             // Until that time the cycle only reports when it will try again and starts no git at
             // all.
             qev::SyncSettings s;
             s.consecutive_failures = 1;
             s.next_retry_after_ts = qev::next_retry_timestamp(qev::now_timestamp(), 1h);
             ASSERT_TRUE(qev::save_sync_settings(s));
         },
         false, SyncStatus::Waiting, 0, 0, {},
         [](Cycle&, const qev::CycleResult& r) {
             EXPECT_EQ(r.report.retry_at, qev::parse_timestamp(*qev::load_sync_settings().next_retry_after_ts));
         }},
        {"fetch failing",
         // Nothing listens on port 1: refused at once. A path that holds no
         // repository would be a missing remote.
         [](Cycle& t) { t.git(t.a, {"remote", "set-url", "origin", "http://127.0.0.1:1/notes.git"}); }, false,
         SyncStatus::Offline, 0, 0, {"status", "fetch"},
         [](Cycle&, const qev::CycleResult& r) {
             // The prefix says that git ran and exited with an error, as opposed to the "timeout"
             // given for a step that was cut off.
             ASSERT_TRUE(r.report.reason);
             EXPECT_TRUE(r.report.reason->starts_with("nonzero: ")) << *r.report.reason;
             // Nothing in this row has saved settings before the cycle, so a missing file shows
             // that being offline is not counted as a failure and sets no retry time.
             EXPECT_FALSE(fs::exists(qev::settings_path())) << "an offline fetch was recorded";
         }},
        {"push rejected",
         [](Cycle& t) {
             // No pack fits: a rejection that needs no hook, which a file
             // made under Wine could not run.
             t.git(t.remote, {"config", "receive.maxInputSize", "1"});
             t.commit(t.a, "a.txt", "a\n", "from a");
         },
         false, SyncStatus::Failed, 0, 0, {"status", "fetch", "rev-list", "push"},
         [](Cycle&, const qev::CycleResult& r) {
             // Unlike an unreachable remote, a refused push is recorded. The report must repeat
             // what was saved, both the reason and the retry time, the latter parsed because the
             // settings keep it as text.
             qev::SyncSettings s = qev::load_sync_settings();
             EXPECT_EQ(s.consecutive_failures, 1u);
             EXPECT_TRUE(r.report.retry_at.has_value());
             EXPECT_EQ(r.report.retry_at, qev::parse_timestamp(*s.next_retry_after_ts));
             EXPECT_EQ(r.report.reason, s.last_failure_reason);
         }},
        {"a modify/delete conflict",
         [](Cycle& t) {
             // One side deletes the file that the other changes. The strategy option that the
             // replay's rebase is given with -X settles clashing lines, but not a file missing on
             // one side, so the rebase stops here. The second rebase in the list of runs is the
             // one that ends it.
             t.git(t.b, {"rm", "-q", "shared.txt"});
             t.git(t.b, {"commit", "-q", "-m", "b deletes"});
             t.git(t.b, {"push", "origin", t.branch});
             t.commit(t.a, "shared.txt", "changed by a\n", "a changes");
             // Marks a's commit before the cycle, so that the check can tell that the branch has
             // not moved.
             t.git(t.a, {"tag", "before"});
         },
         false, SyncStatus::Conflict, 0, 0,
         {"status", "fetch", "rev-list", "rev-parse", "worktree", "read-tree", "worktree", "rebase", "rebase"},
         [](Cycle& t, const qev::CycleResult& r) {
             EXPECT_EQ(t.head(t.a), t.git(t.a, {"rev-parse", "before"}));
             EXPECT_EQ(read_text(t.a / "shared.txt"), "changed by a\n");
             EXPECT_EQ(t.git(t.a, {"status", "--porcelain"}), "");
             EXPECT_EQ(t.git(t.a, {"stash", "list"}), "");
             EXPECT_FALSE(fs::exists(t.a / ".git/rebase-merge") || fs::exists(t.a / ".git/rebase-apply"));
             // The rebase ran in the loop's own work tree, so what it might leave behind lies in
             // that tree's git directory and not in a's .git, which the line above covers. The
             // tree itself is expected to remain after the conflict; only the rebase in it must be
             // gone.
             auto own = qev::find_git_dirs(qev::replay_tree(*qev::find_git_dirs(t.a)));
             ASSERT_TRUE(own);
             EXPECT_FALSE(qev::rebase_state_in(own->git_dir));
             qev::SyncSettings s = qev::load_sync_settings();
             EXPECT_EQ(s.consecutive_failures, 1u);
             EXPECT_EQ(s.recovered_aborts, 1u);
             EXPECT_EQ(r.report.retry_at, qev::parse_timestamp(*s.next_retry_after_ts));
         }},
        {"a stale lock of the branch with the remote ahead",
         [](Cycle& t) {
             t.commit(t.b, "b.txt", "b\n", "from b");
             t.git(t.b, {"push", "origin", t.branch});
             // The / operators bind tighter than +=, so the suffix is added to the finished path:
             // for a branch named main the file is .git/refs/heads/main.lock.
             write_text(t.a / ".git/refs/heads" / t.branch += ".lock", "");
         },
         false, SyncStatus::Busy, 0, 0, {},
         [](Cycle& t, const qev::CycleResult& r) {
             ASSERT_TRUE(r.report.detail);
             EXPECT_NE(r.report.detail->find(t.branch + ".lock exists"), std::string::npos) << *r.report.detail;
             // HEAD still names the branch, so the cycle gave up before it moved or detached
             // anything.
             EXPECT_EQ(t.git(t.a, {"symbolic-ref", "--short", "HEAD"}), t.branch);
             EXPECT_FALSE(fs::exists(qev::settings_path())) << "a lock was recorded";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repositories, home and settings are new for each row. With shared settings, the failure
        // recorded by one row would make the next cycle wait for its retry time.
        Cycle t;
        c.setup(t);
        // An ASSERT inside a setup returns from that lambda alone, so the loop has to ask whether
        // one failed before it goes on with a half-made situation.
        if (::testing::Test::HasFatalFailure()) return;
        std::string on_branch = c.on_branch ? c.on_branch : t.branch;
        auto ran = t.cycle(on_branch, c.commit);
        ASSERT_TRUE(ran) << "cancelled without a stop";
        const qev::SyncReport& report = ran->report;
        // Compared by name so that a mismatch prints words, with the detail and the reason beside
        // them.
        EXPECT_EQ(qev::status_name(report.status), qev::status_name(c.status)) << report.detail.value_or("")
                                                                              << report.reason.value_or("");
        EXPECT_EQ(report.branch, on_branch);
        EXPECT_EQ(report.pulled, c.pulled);
        EXPECT_EQ(report.pushed, c.pushed);
        // Read before `check`, whose own git commands could add to the log.
        EXPECT_EQ(t.logging->subcommands(), c.runs);
        if (c.check) c.check(t, *ran);
    }
}


// A pattern has to cover the whole name. A star may stand for nothing, so "~" matches *~ and "##"
// matches #*#. Brackets take exactly one character from a range, or with ! one outside the set,
// and a bracket that is never closed stands for itself, so a[ matches the name "a[".
TEST(EditorFiles, NamesMatchTheirPatterns) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {".*.sw[a-p]", {".notes.md.swp", ".a.swo", ".x.swa"}},
        {"4913", {"4913"}},
        {"*~", {"notes.md~", "~"}},
        {"#*#", {"#notes.md#", "##"}},
        {".#*", {".#notes.md"}},
        {".~lock.*#", {".~lock.report.odt#"}},
        {"~$*", {"~$report.docx"}},
        {"*___jb_tmp___", {"Main.java___jb_tmp___"}},
        {"[!a]b", {"xb", "[b"}},
        {"a[", {"a["}},
    };
    // Near misses: .a.swq is one letter past the range, .a.sw has no letter for the bracket to
    // take and .a.swpx has one left over. For [!a]b the name "b" fails because the bracket must
    // still use up a character.
    const std::vector<std::pair<const char*, std::vector<std::string>>> not_matched{
        {".*.sw[a-p]", {"notes.swp", ".a.swq", ".a.sw", ".a.swpx"}},
        {"4913", {"49130", "a4913"}},
        {"*~", {"notes.md", "~x"}},
        {"#*#", {"#notes.md", "notes#"}},
        {"[!a]b", {"ab", "b"}},
    };
    for (const auto& [pattern, names] : cases) {
        for (const auto& name : names) EXPECT_TRUE(qev::name_matches(pattern, name)) << pattern << " " << name;
    }
    for (const auto& [pattern, names] : not_matched) {
        for (const auto& name : names) EXPECT_FALSE(qev::name_matches(pattern, name)) << pattern << " " << name;
    }
    const std::vector<std::string> patterns(qev::editor_file_patterns().begin(), qev::editor_file_patterns().end());
    // The path starts with "deep", so a pattern that begins with a dot can only match here when
    // the last part of the path, .notes.md.swp, is tried by itself.
    EXPECT_TRUE(qev::leaves_out(patterns, "deep/dir/.notes.md.swp"));
    EXPECT_FALSE(qev::leaves_out(patterns, ".swp/notes.md"));
}

// With commits on, editors' working files are neither committed nor taken
// for changes, while a file already tracked under such a name stays
// tracked, and a pattern of the caller's leaves out its files too.
TEST(SyncCycle, LeavesEditorsFilesOutOfTheCommit) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    const std::vector<std::string> editors{".notes.md.swp", "sub/.notes.md.swo", "4913", "notes.md~", "#notes.md#",
                                           ".#notes.md", ".~lock.report.odt#", "~$report.docx",
                                           "Main.java___jb_tmp___", "Main.java___jb_old___"};
    auto make = [&](Cycle& in) {
        for (const auto& name : editors) {
            fs::create_directories((in.a / name).parent_path());
            write_text(in.a / name, "typed before :w\n");
        }
    };
    {
        // Commits are on, yet neither add nor commit appears in the runs: with only editors' files
        // present the tree counts as clean, and no empty commit is tried.
        SCOPED_TRACE("editors' files alone");
        Cycle u;
        make(u);
        auto quiet = u.cycle(u.branch, true);
        ASSERT_TRUE(quiet);
        EXPECT_EQ(quiet->report.status, SyncStatus::InStep);
        EXPECT_FALSE(quiet->report.committed);
        EXPECT_EQ(u.logging->subcommands(), (Names{"status", "fetch", "rev-list"}));
    }
    Cycle t;
    // Tracked and pushed before the cycle, as being tracked is what exempts the file. It is
    // changed again further down, so the cycle has something of it to commit.
    t.commit(t.a, ".kept.swp", "tracked on purpose\n", "a tracked swap-like file");
    t.git(t.a, {"push", "origin", t.branch});
    make(t);
    write_text(t.a / "scratch.tmp", "mine\n");
    t.leave_out = {"*.tmp"};
    write_text(t.a / "notes.md", "saved\n");
    write_text(t.a / ".kept.swp", "changed, and still tracked\n");
    auto ran = t.cycle(t.branch, true);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->report.status, SyncStatus::Synced) << ran->report.reason.value_or("");
    const std::string files = t.git(t.remote, {"ls-tree", "-r", "--name-only", t.branch});
    // The listing is searched as one text, so a name is found in whichever directory it was
    // published, sub/ included.
    for (const auto& name : editors) EXPECT_EQ(files.find(name), std::string::npos) << name << " was published";
    EXPECT_EQ(files.find("scratch.tmp"), std::string::npos);
    // The loop above has ruled out the editors' files whose names contain notes.md, so a match
    // here can only be the saved file itself.
    EXPECT_NE(files.find("notes.md"), std::string::npos);
    EXPECT_EQ(t.git(t.remote, {"show", t.branch + ":.kept.swp"}), "changed, and still tracked");
    // Leaving a file out of the commit must also leave it as it was on disk.
    EXPECT_EQ(read_text(t.a / ".notes.md.swp"), "typed before :w\n");
}

// A clone of an empty remote: nothing to sync, said plainly, until a commit.
TEST(SyncCycle, ACloneWithNoCommitYetHasNothingToSync) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    const fs::path empty_remote = t.root / "empty.git";
    const fs::path clone = t.root / "empty";
    t.git(t.root.path(), {"init", "-q", "--bare", text_of(empty_remote)});
    t.git(t.root.path(), {"clone", "-q", text_of(empty_remote), text_of(clone)});
    // HEAD names a branch that has no commit yet. symbolic-ref reads that name without resolving
    // it, where rev-parse HEAD would fail.
    const std::string branch = t.git(clone, {"symbolic-ref", "--short", "HEAD"});
    qev::SyncLoopOptions options;
    options.commit = true;
    // Written out in full because cycle() always works on clone `a`. The same input serves both
    // runs below, as neither the branch nor the directories change in between.
    qev::CycleInput input{.branch = branch, .dir = clone, .dirs = *qev::find_git_dirs(clone), .options = options,
                          .settled_head = std::nullopt, .own_writes_done = nullptr};
    auto ran = qev::run_sync_cycle(input, std::stop_token{});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->report.status, SyncStatus::InStep);
    EXPECT_EQ(ran->report.detail, "nothing to sync yet: " + branch + " has no commit");
    // No reason is given, since an empty repository is not a failure.
    EXPECT_FALSE(ran->report.reason);

    write_text(clone / "first.txt", "first\n");
    // Now there is a file to take in: the cycle makes the branch's first commit, and its push
    // creates the branch at the remote.
    ran = qev::run_sync_cycle(input, std::stop_token{});
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->report.status, SyncStatus::Synced) << ran->report.reason.value_or("");
    EXPECT_EQ(t.git(empty_remote, {"show", branch + ":first.txt"}), "first");
}

// The first cycle hands back the head it settled on. When the next one is given that head and
// finds it unchanged in a clean tree, it stops after status and does not ask the remote, which
// `fetched` reports.
TEST(SyncCycle, ACleanTreeWithHeadWhereItWasRunsOneStatus) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    auto first = t.cycle(t.branch, false);
    ASSERT_TRUE(first && first->head);
    EXPECT_TRUE(first->fetched);
    auto again = t.cycle(t.branch, false, first->head);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->report.status, SyncStatus::InStep);
    EXPECT_FALSE(again->fetched);
    EXPECT_EQ(t.logging->subcommands(), Names{"status"});

    // The tree is clean again after this commit, but HEAD has moved from the settled one, so the
    // cycle goes the whole way and pushes.
    t.commit(t.a, "a.txt", "a\n", "a new commit");
    auto moved = t.cycle(t.branch, false, first->head);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->report.status, SyncStatus::Synced);
    EXPECT_EQ(t.logging->subcommands(), (Names{"status", "fetch", "rev-list", "push"}));
}

struct IgnoredCase {
    const char* name;
    std::vector<std::string> files;    // made in the work tree after .gitignore is committed
    std::vector<std::string> tracked;  // of those, added with force and committed
    // Relative to the work tree, with forward slashes, and in sorted order, as the result is
    // sorted before it is compared.
    std::vector<std::string> listed;
    const char* untracked_files = nullptr;  // status.showUntrackedFiles
};

// A directory is listed when a pattern ignores it as a whole, not when merely its files are
// ignored: objects/a.o falls under *.o, so objects is not listed. A tracked file inside changes
// the answer, since build with a tracked kept.txt must still be looked at, and then build/cache is
// listed in its place while the ignored file build/out.o is not. The user's
// status.showUntrackedFiles must make no difference, and one status has to be enough.
TEST(SyncCycle, ListsTheDirectoriesAPatternIgnoresWhole) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    const IgnoredCase cases[] = {
        {"none", {"src/main.c"}, {}, {}},
        {"at the top and deeper, in a tracked or an untracked directory",
         {"build/x/out", "src/main.c", "src/node_modules/p/index.js", "new/node_modules/q/index.js", "new/notes.txt"},
         {"src/main.c"},
         {"build", "new/node_modules", "src/node_modules"}},
        {"one with a file tracked in it: what is below it still is",
         {"build/kept.txt", "build/cache/x", "build/out.o"},
         {"build/kept.txt"},
         {"build/cache"}},
        {"one whose files are ignored though it is not", {"objects/a.o", "new/.notes.txt.swp"}, {}, {}},
        {"names with spaces and beyond ASCII", {"my build/out", "caf\xc3\xa9/build/out"}, {}, {"caf\xc3\xa9/build", "my build"}},
        {"untracked files off", {"build/out", "new/file"}, {}, {"build"}, "no"},
        {"every untracked file", {"build/x/out", "new/file"}, {}, {"build"}, "all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cycle t;
        t.commit(t.a, ".gitignore", "build/\nnode_modules/\n*.o\n*.swp\nmy build/\n", "ignore");
        for (const auto& file : c.files) {
            const fs::path path = t.a / qev::platform::path_from_text(file);
            fs::create_directories(path.parent_path());
            write_text(path, "content");
        }
        // Forced, because git add refuses an ignored path such as build/kept.txt without -f.
        for (const auto& file : c.tracked) t.git(t.a, {"add", "-f", file});
        if (!c.tracked.empty()) t.git(t.a, {"commit", "-q", "-m", "tracked"});
        if (c.untracked_files) t.git(t.a, {"config", "status.showUntrackedFiles", c.untracked_files});
        t.logging->clear();
        auto listed = qev::list_ignored_dirs(t.a, std::stop_token{});
        ASSERT_TRUE(listed);
        // Two layers to unwrap: the outer one is empty when the call was stopped, the inner one
        // when git failed.
        ASSERT_TRUE(*listed);
        Names names;
        for (const auto& dir : **listed) names.push_back(qev::platform::path_to_text(dir));
        // Sorted so that the comparison does not depend on the order in which the directories come
        // back.
        std::ranges::sort(names);
        EXPECT_EQ(names, c.listed);
        EXPECT_EQ(t.logging->subcommands(), Names{"status"});
    }
}

#ifndef _WIN32
// A POSIX name is bytes: one that is not UTF-8 comes back as it is, or the
// watch, which compares bytes, would not leave it out.
TEST(SyncCycle, ListsAnIgnoredDirectoryWhoseNameIsNotUtf8AsItsBytes) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    t.commit(t.a, ".gitignore", "build/\n", "ignore");
    // The byte e9 is an accented e in Latin-1. In UTF-8 it would have to be followed by two more
    // bytes, which it is not here, so the name cannot be decoded.
    const std::string latin1 = "caf\xe9";
    fs::create_directories(t.a / latin1 / "build" / "x");
    write_text(t.a / latin1 / "build" / "x" / "out", "content");
    write_text(t.a / latin1 / "notes.txt", "content");
    auto listed = qev::list_ignored_dirs(t.a, std::stop_token{});
    ASSERT_TRUE(listed);
    ASSERT_TRUE(*listed);
    // Compared as paths and not turned into text first, so the bytes of the name are what is
    // checked.
    EXPECT_EQ(**listed, std::vector<fs::path>{fs::path(latin1) / "build"});
}
#endif

TEST(SyncCycle, ListingIgnoredDirectoriesFailsToNothingAndStopsWhenAsked) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    {
        // The fault exits before the wrapper hands over to the real git, so the status fails with
        // the code git uses for fatal errors. The block ends before the second half, which
        // therefore runs without the fault.
        qev::test::ScopedEnv fault{"QEV_GIT_FAULT", "exit 128"};
        auto listed = qev::list_ignored_dirs(t.a, std::stop_token{});
        ASSERT_TRUE(listed);
        EXPECT_EQ(*listed, std::nullopt);
    }
    std::stop_source stop;
    // Requested before the call, so the outer result is empty: a stop can be told from a git that
    // failed, which gives a result holding nothing.
    stop.request_stop();
    EXPECT_FALSE(qev::list_ignored_dirs(t.a, stop.get_token()));
}

// A way to make git hang, with the repositories that lead the cycle to that step. Used by the test
// of a stop and by the one of the time limit; the latter's faults write no process id.
struct StopCase {
    const char* name;
    const char* fault;  // $QEV_GIT_PIDS names where the hanging git writes its id
    std::function<void(Cycle&)> setup;
};

TEST(SyncCycle, AStopEndsGitAtOnceRecordsNothingAndLeavesNoRebase) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    // The arguments are padded with blanks so that a word matches wherever it stands. The id goes
    // to a second file that is then renamed, so a reader never meets half a number, and exec keeps
    // the shell's id for the sleep, so the id written is that of the process that hangs.
    const StopCase cases[] = {
        {"a hanging fetch", R"(case " $* " in *" fetch "*) echo $$ > "$QEV_GIT_PIDS.new"; mv "$QEV_GIT_PIDS.new" "$QEV_GIT_PIDS"; exec sleep 60;; esac)",
         [](Cycle&) {}},
        // The rebase stops on a conflict, then hangs as if still at work.
        {"a rebase", R"(case " $* " in *" rebase -X "*) "$real" "$@"; echo $$ > "$QEV_GIT_PIDS.new"; mv "$QEV_GIT_PIDS.new" "$QEV_GIT_PIDS"; exec sleep 60;; esac)",
         [](Cycle& t) {
             // The fault matches only a rebase given -X, so the later rebase that clears up after
             // the stop still reaches the real git.
             t.git(t.b, {"rm", "-q", "shared.txt"});
             t.git(t.b, {"commit", "-q", "-m", "b deletes"});
             t.git(t.b, {"push", "origin", t.branch});
             t.commit(t.a, "shared.txt", "changed by a\n", "a changes");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cycle t;
        c.setup(t);
        std::string before = t.head(t.a);
        fs::path pids = t.root / "git.pid";
        qev::test::ScopedEnv pid_file{"QEV_GIT_PIDS", text_of(pids)};
        qev::test::ScopedEnv fault{"QEV_GIT_FAULT", c.fault};
        std::stop_source stop;
        // Once git hangs, or after 30 s when it never starts.
        std::jthread stopper([&] {
            (void)qev::test::pid_in_file(pids);
            stop.request_stop();
        });
        auto start = std::chrono::steady_clock::now();
        qev::CycleInput input{.branch = t.branch, .dir = t.a, .dirs = *qev::find_git_dirs(t.a),
                              .options = {}, .settled_head = std::nullopt, .own_writes_done = nullptr};
        auto ran = qev::run_sync_cycle(input, stop.get_token());
        stopper.join();
        // The hanging process sleeps for 60 s, so a return within 20 s shows that it was ended and
        // not waited out, with room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the cycle waited for git";
        EXPECT_FALSE(ran) << "not cancelled";
        int hung = std::stoi(read_text(pids));
        EXPECT_TRUE(qev::test::hung_git_ended(hung)) << "git " << hung << " outlived the cycle";
        EXPECT_FALSE(fs::exists(t.a / ".git/rebase-merge") || fs::exists(t.a / ".git/rebase-apply"));
        // The stop during the fetch comes before any replay, so the loop's own work tree may not
        // exist in that case; there is then nothing to look at.
        if (auto own = qev::find_git_dirs(qev::replay_tree(*qev::find_git_dirs(t.a)))) {
            EXPECT_FALSE(qev::rebase_state_in(own->git_dir)) << "the replay was left half done";
        }
        EXPECT_EQ(t.head(t.a), before);
        // A stop is the caller's wish and not a failure of the remote, so it must not push back
        // the next attempt.
        EXPECT_EQ(qev::load_sync_settings().consecutive_failures, 0u);
    }
}

// A stop that comes once the push is done ends only the look at the tree
// afterwards: what the cycle did (committed and pushed) is reported, as the
// remote and the record already hold it.
TEST(SyncCycle, AStopAfterThePushStillReportsWhatWasDone) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    write_text(t.a / "saved.txt", "saved\n");
    fs::path pids = t.root / "git.pid";
    std::string pushed = qev::test::shell_text(t.root / "pushed");
    // The marker file splits the run in two: a status before the push finds none and goes on to
    // the real git, and the first one after it writes its id and hangs. The push keeps its exit
    // code in a variable, as touch would otherwise replace it.
    qev::test::ScopedEnv fault{"QEV_GIT_FAULT",
                               "case \" $* \" in *\" push \"*) \"$real\" \"$@\"; code=$?; touch '" + pushed +
                                   "'; exit $code;; *\" status \"*) [ -e '" + pushed + "' ] && { " +
                                   qev::test::write_pid(pids) + "; exec sleep 60; };; esac"};
    std::stop_source stop;
    int hung = -1;
    std::jthread stopper([&] {
        // Written on the stopper's thread and read by the test only after join(), which makes the
        // access ordered.
        hung = qev::test::pid_in_file(pids);
        stop.request_stop();
    });
    qev::SyncLoopOptions options;
    options.commit = true;
    qev::CycleInput input{.branch = t.branch, .dir = t.a, .dirs = *qev::find_git_dirs(t.a), .options = options,
                          .settled_head = std::nullopt, .own_writes_done = nullptr};
    auto ran = qev::run_sync_cycle(input, stop.get_token());
    stopper.join();
    ASSERT_TRUE(ran) << "what was pushed went unreported";
    EXPECT_EQ(ran->report.status, SyncStatus::Synced);
    EXPECT_TRUE(ran->report.committed);
    EXPECT_EQ(ran->report.pushed, 1u);
    EXPECT_EQ(t.git(t.remote, {"rev-parse", t.branch}), t.head(t.a));
    // Still -1 if no status ran after the push. The stop would then have met no hanging git, and
    // the test would have shown nothing.
    ASSERT_GT(hung, 0);
    EXPECT_TRUE(qev::test::hung_git_ended(hung));
}

// The loop's own limit holds each git step, its replay's included: a step
// that hangs fails the cycle with "timeout" instead of holding it.
TEST(SyncCycle, EachStepWithinTheLoopsTimeLimit) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    const StopCase cases[] = {
        {"a hanging fetch", R"(case " $* " in *" fetch "*) exec sleep 60;; esac)", [](Cycle&) {}},
        {"a hanging replay", R"(case " $* " in *" rebase -X "*) exec sleep 60;; esac)",
         [](Cycle& t) {
             // Each side adds a different file, so the replay would succeed if it were let run,
             // and the failure can only come from the limit.
             t.commit(t.b, "b.txt", "from b\n", "b adds");
             t.git(t.b, {"push", "origin", t.branch});
             t.commit(t.a, "a.txt", "from a\n", "a adds");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cycle t;
        c.setup(t);
        qev::test::ScopedEnv fault{"QEV_GIT_FAULT", c.fault};
        qev::SyncLoopOptions options;
        // Far below the 60 s that the fake git sleeps, so the step is cut off long before it could
        // end by itself.
        options.time_limit = 300ms;
        qev::CycleInput input{.branch = t.branch, .dir = t.a, .dirs = *qev::find_git_dirs(t.a), .options = options,
                              .settled_head = std::nullopt, .own_writes_done = nullptr};
        auto start = std::chrono::steady_clock::now();
        auto ran = qev::run_sync_cycle(input, std::stop_token{});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the cycle waited for git";
        ASSERT_TRUE(ran);
        EXPECT_EQ(ran->report.reason, "timeout");
    }
}

// The hosting service that answers 404 is a POSIX socket of the test's; how
// git's answer is read is the same code on Windows.
#ifndef _WIN32

// A desktop session names an askpass program and a display: the loop runs
// git with no prompt at all, so a remote that wants credentials fails at
// once and the report says what is needed, unless prompts are asked for.
TEST(SyncCycle, ARemoteThatWantsCredentialsFailsAtOnceAndSaysSo) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    // Both rounds face the same server and the same askpass program; only the option differs, so
    // it alone decides whether the program is called.
    for (bool prompts : {false, true}) {
        SCOPED_TRACE(prompts ? "prompts asked for" : "no prompts");
        Cycle t;
        qev::test::LoopbackListener server(qev::test::answer_unauthorized);
        t.git(t.a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/notes.git"});
        const fs::path asked = t.root / "asked";
        const fs::path askpass = t.root / "askpass";
        // Notes the question it was asked and answers "someone", so the file `asked` exists
        // exactly when git has called it.
        write_text(askpass, "#!/bin/sh\necho \"$1\" >> '" + text_of(asked) + "'\necho someone\n");
        // git starts the askpass program directly, so the file needs to be executable.
        fs::permissions(askpass, fs::perms::owner_all);
        qev::test::ScopedEnv git_askpass("GIT_ASKPASS", text_of(askpass));
        qev::test::ScopedEnv ssh_askpass("SSH_ASKPASS", text_of(askpass));
        qev::test::ScopedEnv display("DISPLAY", ":0");
        qev::SyncLoopOptions options;
        options.prompts = prompts;
        qev::CycleInput input{.branch = t.branch, .dir = t.a, .dirs = *qev::find_git_dirs(t.a), .options = options,
                              .settled_head = std::nullopt, .own_writes_done = nullptr};
        auto ran = qev::run_sync_cycle(input, std::stop_token{});
        ASSERT_TRUE(ran);
        // Offline in both rounds: the server answers 401 to whatever it is sent, so the
        // credentials from the askpass program are refused as well.
        EXPECT_EQ(ran->report.status, SyncStatus::Offline);
        EXPECT_EQ(fs::exists(asked), prompts) << "the askpass program";
        if (!prompts) {
            ASSERT_TRUE(ran->report.detail);
            EXPECT_NE(ran->report.detail->find("credentials"), std::string::npos) << *ran->report.detail;
        }
    }
}

TEST(SyncCycle, AMissingRemoteIsRecorded) {
    if (git_missing()) GTEST_SKIP() << "no git on PATH";
    Cycle t;
    qev::test::LoopbackListener server(qev::test::answer_not_found);
    t.git(t.a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.git"});
    auto ran = t.cycle(t.branch, false);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->report.status, SyncStatus::RemoteMissing);
    // The answer to the fetch ends the cycle, with no comparison and no push after it.
    EXPECT_EQ(t.logging->subcommands(), (Names{"status", "fetch"}));
    qev::SyncSettings s = qev::load_sync_settings();
    // Unlike the refused connection in the table of situations, which leaves no settings file, a
    // repository that the server says is not there is saved as a failure, under a fixed reason in
    // place of git's own text.
    EXPECT_EQ(s.state, qev::SyncState::Failing);
    EXPECT_EQ(s.last_failure_reason, "remote-404");
}

#endif

}  // namespace
