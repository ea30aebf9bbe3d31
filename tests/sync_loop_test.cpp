// The sync loop around its cycle: what wakes it and what does not, against
// real git with a local bare remote, git runs counted through a logging
// wrapper. Reports and stops sequence the tests; the few waits only give a
// wrong cycle the chance to show.
#include <qev_sync/sync_loop.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_store.hpp"
#include <qev_sync/timestamp.hpp>
#include "support.hpp"

#ifndef _WIN32
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::SyncStatus;
using qev::test::shell_text;
using qev::test::write_text;

// How long a report may take before the loop counts as hung: far beyond
// what a cycle takes on a loaded machine.
constexpr auto hung = 60s;

// run_sync_loop on a thread of its own, its reports collected.
class Loop {
public:
    Loop(std::string branch, fs::path dir, qev::SyncLoopOptions options) {
        thread_ = std::jthread([this, branch, dir, options] {
            auto ended = qev::run_sync_loop(branch, dir, options, [this](const qev::SyncReport& report) {
                std::lock_guard lock(mutex_);
                reports_.push_back(report);
                if (on_report) on_report(report);
                changed_.notify_all();
            }, stop_.get_token());
            std::lock_guard lock(mutex_);
            ended_ = ended;
            changed_.notify_all();
        });
    }
    ~Loop() { stop(); }

    // Waits for the n-th report (1 for the first); its status, or nothing
    // when the loop ended or hung first.
    std::optional<SyncStatus> report(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, hung, [&] { return reports_.size() >= n || ended_; });
        if (reports_.size() < n) return std::nullopt;
        return reports_[n - 1].status;
    }
    std::size_t reports() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    std::optional<std::expected<qev::SyncLoopEnd, qev::SyncLoopError>> wait_end() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, hung, [&] { return ended_.has_value(); });
        return ended_;
    }
    void stop() {
        stop_.request_stop();
        if (thread_.joinable()) thread_.join();
    }

    // From now on, called on the loop's thread with each report.
    void watch_reports(std::function<void(const qev::SyncReport&)> call) {
        std::lock_guard lock(mutex_);
        on_report = std::move(call);
    }

private:
    std::function<void(const qev::SyncReport&)> on_report;
    std::stop_source stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<qev::SyncReport> reports_;
    std::optional<std::expected<qev::SyncLoopEnd, qev::SyncLoopError>> ended_;
    std::jthread thread_;
};

struct Sandbox : qev::test::GitSandbox {
    Sandbox() {
        create();
        logging.emplace();
    }
    std::size_t runs() const { return logging->runs().size(); }
    std::optional<qev::test::LoggingGitOnPath> logging;
};

qev::SyncLoopOptions quick(bool commit = false) {
    qev::SyncLoopOptions options;
    options.interval = 3600s;
    options.quiet = 200ms;
    options.commit = commit;
    return options;
}

#ifndef _WIN32
// What a test child reports when it cannot set up what it needs.
constexpr int cannot = 77;

// Runs `body` in a child process, where a system call filter or a
// namespace reaches no other test, and gives its exit code: what `body`
// returned, 99 for an exception, -1 when it did not end of itself.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
#endif

class SyncLoop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
    }
};

TEST_F(SyncLoop, AChangeDuringACycleStartsOneMoreCycle) {
    Sandbox t;
    // The first fetch writes into the tree, as a user would while it runs.
    qev::test::ScopedEnv fault{"QEV_GIT_FAULT", "case \" $* \" in *\" fetch \"*) [ -e '" + shell_text(t.a / "during.txt") +
                                                    "' ] || echo x > '" + shell_text(t.a / "during.txt") + "';; esac"};
    Loop loop(t.branch, t.a, quick());
    EXPECT_EQ(loop.report(1), SyncStatus::InStep);
    EXPECT_EQ(loop.report(2), SyncStatus::Uncommitted);
}

TEST_F(SyncLoop, ABurstOfWritesGivesOneCycleAfterTheQuietPeriod) {
    Sandbox t;
    auto options = quick();
    options.quiet = 2s;
    Loop loop(t.branch, t.a, options);
    ASSERT_EQ(loop.report(1), SyncStatus::InStep);
    t.logging->clear();
    for (int i = 0; i < 20; ++i) write_text(t.a / ("burst" + std::to_string(i % 4) + ".txt"), std::to_string(i));
    EXPECT_EQ(loop.report(2), SyncStatus::Uncommitted);
    // Time for a second cycle to show, if the burst gave one.
    std::this_thread::sleep_for(2 * options.quiet);
    loop.stop();
    EXPECT_EQ(loop.reports(), 2u);
    EXPECT_EQ(t.logging->subcommands(), std::vector<std::string>{"status"});
}

TEST_F(SyncLoop, WritesThatNeverStopStillGiveACycleAtTheCap) {
    Sandbox t;
    auto options = quick();
    options.quiet = 1s;
    options.burst_cap = 2s;
    Loop loop(t.branch, t.a, options);
    ASSERT_EQ(loop.report(1), SyncStatus::InStep);
    std::atomic<bool> writing = true;
    std::atomic<bool> reported_while_writing = false;
    std::jthread writer([&](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            write_text(t.a / "log.txt", std::to_string(i));
            std::this_thread::sleep_for(100ms);
        }
        writing = false;
    });
    loop.watch_reports([&](const qev::SyncReport&) { reported_while_writing = writing.load(); });
    EXPECT_EQ(loop.report(2), SyncStatus::Uncommitted);
    writer.request_stop();
    writer.join();
    EXPECT_TRUE(reported_while_writing);
}

struct OwnWritesCase {
    const char* name;
    bool commit;
    std::function<void(Sandbox&)> change;
};

TEST_F(SyncLoop, ItsOwnWritesStartNoCycle) {
    const OwnWritesCase cases[] = {
        {"a commit of local changes", true, [](Sandbox& t) { write_text(t.a / "new.txt", "new\n"); }},
        {"a pull", false,
         [](Sandbox& t) {
             t.commit(t.b, "b.txt", "b\n", "from b");
             t.git(t.b, {"push", "origin", t.branch});
             // The remote is checked at the interval; a new local commit
             // calls for the check at once. An empty one, made by one git:
             // a file written first may show as uncommitted where git is
             // slow to start (under Wine), as it should.
             t.git(t.a, {"commit", "-q", "--allow-empty", "-m", "from a"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox t;
        Loop loop(t.branch, t.a, quick(c.commit));
        ASSERT_EQ(loop.report(1), SyncStatus::InStep);
        // Under Wine, for the new commit's ref: git writes it from the host.
        qev::test::open_every_folder(t.a);
        std::atomic<std::size_t> runs_when_synced = 0;
        loop.watch_reports([&](const qev::SyncReport& report) {
            if (report.status == SyncStatus::Synced) runs_when_synced = t.runs();
        });
        c.change(t);
        ASSERT_EQ(loop.report(2), SyncStatus::Synced);
        // Ten quiet periods: time for a cycle its own writes started to show.
        std::this_thread::sleep_for(2s);
        loop.stop();
        EXPECT_EQ(loop.reports(), 2u);
        EXPECT_EQ(t.runs(), runs_when_synced.load()) << "git ran after the synced cycle";
    }
}

TEST_F(SyncLoop, ADirectoryMadeAfterTheStartIsWatched) {
    Sandbox t;
    Loop loop(t.branch, t.a, quick());
    ASSERT_EQ(loop.report(1), SyncStatus::InStep);
    fs::create_directories(t.a / "later" / "deeper");
    // An empty directory is no change to git.
    ASSERT_EQ(loop.report(2), SyncStatus::InStep);
    write_text(t.a / "later" / "deeper" / "file.txt", "seen\n");
    EXPECT_EQ(loop.report(3), SyncStatus::Uncommitted);
}

struct IgnoredCase {
    const char* name;
    std::function<void(Sandbox&)> act;
    bool wakes;
};

TEST_F(SyncLoop, LeavesOutWhatGitIgnoresButNotAFileItTracksThere) {
    const IgnoredCase cases[] = {
        {"files and directories made in ignored directories",
         [](Sandbox& t) {
             write_text(t.a / "out" / "7" / "a.o", "built");
             fs::create_directories(t.a / "out" / "new" / "deep");
             write_text(t.a / "out" / "new" / "deep" / "b.o", "built");
             write_text(t.a / "build" / "cache" / "c", "cached");
         },
         false},
        {"a tracked file in an ignored directory", [](Sandbox& t) { write_text(t.a / "build" / "kept.txt", "2\n"); },
         true},
    };
    constexpr int out_dirs = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox t;
        t.commit(t.a, ".gitignore", "build/\nout/\n", "ignore");
        fs::create_directories(t.a / "build" / "cache" / "deep");
        write_text(t.a / "build" / "kept.txt", "1\n");
        t.git(t.a, {"add", "-f", "build/kept.txt"});
        t.git(t.a, {"commit", "-q", "-m", "kept"});
        t.git(t.a, {"push", "-q", "origin", t.branch});
        for (int i = 0; i < out_dirs; ++i) fs::create_directories(t.a / "out" / std::to_string(i));
        t.logging->clear();

        Loop loop(t.branch, t.a, quick());
        ASSERT_EQ(loop.report(1), SyncStatus::InStep);
        // One status more at the start lists what git ignores.
        EXPECT_EQ(t.logging->subcommands(), (std::vector<std::string>{"status", "status", "fetch", "rev-list"}));
#ifndef _WIN32
        EXPECT_LT(qev::test::watches_held(), std::size_t{out_dirs});
#endif
        // Under Wine, for the folders made before the watch (see there).
        qev::test::open_every_folder(t.a);
        t.logging->clear();
        c.act(t);
        if (!c.wakes) {
            // Ten quiet periods: time for a cycle the change started to show;
            // then a change that counts.
            std::this_thread::sleep_for(2s);
            write_text(t.a / "new.txt", "new\n");
        }
        EXPECT_EQ(loop.report(2), SyncStatus::Uncommitted);
        EXPECT_EQ(t.logging->subcommands(), std::vector<std::string>{"status"});
    }
}

struct BusyCase {
    const char* name;
    std::function<void(Sandbox&)> make_busy;
    std::function<void(Sandbox&)> free;
};

// While the tree is busy, changes in it run no git and start no cycle; the
// busy state's own files freeing it do, at once.
TEST_F(SyncLoop, ABusyTreeRunsNoGitUntilItsOwnFilesFreeIt) {
    auto lock_of = [](Sandbox& t, const std::string& name) {
        return t.a / ".git" / (name == "branch" ? "refs/heads/" + t.branch + ".lock" : name);
    };
    const BusyCase cases[] = {
        {"the index's lock, left by a git that died",
         [&](Sandbox& t) { write_text(lock_of(t, "index.lock"), ""); },
         [&](Sandbox& t) { fs::remove(lock_of(t, "index.lock")); }},
        {"the branch's lock", [&](Sandbox& t) { write_text(lock_of(t, "branch"), ""); },
         [&](Sandbox& t) { fs::remove(lock_of(t, "branch")); }},
        {"another branch checked out", [](Sandbox& t) { t.git(t.a, {"checkout", "-q", "-b", "other"}); },
         [](Sandbox& t) { t.git(t.a, {"checkout", "-q", t.branch}); }},
        {"the user's rebase", [](Sandbox& t) { t.leave_stopped_rebase(t.a); },
         [](Sandbox& t) { t.git(t.a, {"rebase", "--abort"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox t;
        c.make_busy(t);
        Loop loop(t.branch, t.a, quick());
        ASSERT_EQ(loop.report(1), SyncStatus::Busy);
        qev::test::open_every_folder(t.a);
        t.logging->clear();
        for (int i = 0; i < 5; ++i) {
            write_text(t.a / "typed.txt", std::to_string(i));
            std::this_thread::sleep_for(200ms);
        }
        // Ten quiet periods for a wrong cycle to show.
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(loop.reports(), 1u);
        EXPECT_EQ(t.runs(), 0u);
        c.free(t);
        EXPECT_EQ(loop.report(2), SyncStatus::Uncommitted);
    }
}

// The user commits between the pull's check and its swap of the branch:
// the pull stands back ("busy"), and the loop takes up the new commit at
// once rather than at the interval, though the commit's own wake-up went
// with the pull's writes.
TEST_F(SyncLoop, ABranchMovedDuringThePullIsTakenUpAtOnce) {
    Sandbox t;
    t.commit(t.b, "b.txt", "b\n", "from b");
    t.git(t.b, {"push", "origin", t.branch});
    t.commit(t.a, "a.txt", "a\n", "from a");
    const std::string once = shell_text(t.root / "committed");
    qev::test::ScopedEnv fault{"QEV_GIT_FAULT", "case \" $* \" in *\" update-ref \"*) [ -e '" + once + "' ] || { touch '" +
                                                    once + "'; \"$real\" -C '" + shell_text(t.a) +
                                                    "' commit -q --allow-empty -m 'the user'; };; esac"};
    Loop loop(t.branch, t.a, quick());
    ASSERT_EQ(loop.report(1), SyncStatus::Busy);
    EXPECT_EQ(loop.report(2), SyncStatus::Synced);
    // The user's commit took the pull's files; replayed, it holds nothing
    // the remote lacks and is dropped, and nothing is lost.
    EXPECT_EQ(t.git(t.remote, {"log", "--format=%s", t.branch}), "from a\nfrom b\nbase");
    EXPECT_EQ(t.git(t.a, {"status", "--porcelain"}), "");
    EXPECT_EQ(t.git(t.a, {"rev-parse", "HEAD"}), t.git(t.remote, {"rev-parse", t.branch}));
}

struct IdleStateCase {
    const char* name;
    std::function<void(Sandbox&)> setup;
    bool commit;
    SyncStatus status;
    std::size_t git_per_cycle;
};

// A state that ends a cycle before the remote is reached waits for its own
// wake-up (a change, the interval, the retry time) rather than running the
// next cycle at once: over a few intervals the loop runs at most one cycle
// per interval.
TEST_F(SyncLoop, EachStateWaitsForItsOwnWakeUp) {
    const IdleStateCase cases[] = {
        {"an edit left uncommitted", [](Sandbox& t) { write_text(t.a / "left.txt", "left\n"); }, false,
         SyncStatus::Uncommitted, 1},
        {"the retry time an hour away",
         [](Sandbox&) {
             qev::SyncSettings s;
             s.consecutive_failures = 3;
             s.next_retry_after_ts = qev::next_retry_timestamp(qev::now_timestamp(), 1h);
             ASSERT_TRUE(qev::save_sync_settings(s));
         },
         false, SyncStatus::Waiting, 0},
        {"a commit git refuses",
         [](Sandbox& t) {
             // Signing with a program that always fails.
             t.git(t.a, {"config", "commit.gpgSign", "true"});
             t.git(t.a, {"config", "gpg.program", "false"});
             write_text(t.a / "left.txt", "left\n");
         },
         true, SyncStatus::Failed, 3},
    };
    constexpr auto interval = 1s;
    constexpr int intervals = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox t;
        c.setup(t);
        auto options = quick(c.commit);
        options.interval = interval;
        Loop loop(t.branch, t.a, options);
        ASSERT_EQ(loop.report(1), c.status);
        t.logging->clear();
        std::this_thread::sleep_for(intervals * interval);
        loop.stop();
        // One cycle per interval, and one more for an interval cut by the
        // stop; a loop that spins runs hundreds.
        EXPECT_LE(loop.reports(), 1u + intervals + 1);
        EXPECT_LE(t.runs(), (intervals + 1) * c.git_per_cycle);
    }
}

TEST_F(SyncLoop, EndsWhenTheTreeGoesAndRefusesASecondInstance) {
    Sandbox t;
    Loop loop(t.branch, t.a, quick());
    ASSERT_EQ(loop.report(1), SyncStatus::InStep);

    auto second = qev::run_sync_loop(t.branch, t.a, quick(), [](const qev::SyncReport&) {}, std::stop_token{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, qev::SyncLoopError::Kind::Locked);
    EXPECT_EQ(second.error().holder, std::to_string(qev::platform::current_process_id()));
    EXPECT_EQ(qev::message(second.error(), "notes", t.branch),
              "notes is being synced by another qev-sync (pid " + second.error().holder + ")");

    fs::rename(t.a / ".git", t.root / "moved.git");
    auto ended = loop.wait_end();
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(**ended, qev::SyncLoopEnd::Gone);
}

#ifndef _WIN32
// With no inotify instance left, as on a machine whose other programs took
// them all, the loop says so once and finds changes at its interval.
TEST_F(SyncLoop, WithoutAWatchItSaysSoOnceAndLooksAtTheInterval) {
    Sandbox t;
    const int child = in_child([&] {
        int code = 0;
        if (!qev::test::fail_system_call(SYS_inotify_init1, EMFILE)) return cannot;
        auto options = quick();
        options.interval = 1s;
        std::stop_source stop;
        int reports = 0;
        auto told = [](const qev::SyncReport& r) {
            return r.watch && r.watch->find("max_user_instances") != std::string::npos;
        };
        auto ended = qev::run_sync_loop(t.branch, t.a, options, [&](const qev::SyncReport& r) {
            if (++reports == 1) {
                if (r.status != SyncStatus::InStep) code = 1;
                if (!told(r)) code = 2;
                write_text(t.a / "unseen.txt", "found at the interval\n");
                return;
            }
            if (r.status != SyncStatus::Uncommitted) code = 3;
            if (told(r)) code = 4;
            stop.request_stop();
        }, stop.get_token());
        if (!ended || *ended != qev::SyncLoopEnd::Stopped) code = 5;
        return code;
    });
    if (child == cannot) GTEST_SKIP() << "no system call filter for the child";
    // 1-2: the first report; 3-4: the second; 5: how the loop ended.
    EXPECT_EQ(child, 0);
}
#endif

#ifndef _WIN32
// Watches that run out while the loop runs, as directories appear on a
// machine whose other programs took the rest, are told in a report of their
// own: the status alone would not be printed again.
TEST_F(SyncLoop, WatchesRunningOutAfterTheStartAreTold) {
    Sandbox t;
    const int child = in_child([&] {
        int code = 0;
        if (!qev::test::enter_user_namespace()) return cannot;
        std::stop_source stop;
        int reports = 0;
        auto ended = qev::run_sync_loop(t.branch, t.a, quick(), [&](const qev::SyncReport& r) {
            if (++reports == 1) {
                if (r.status != SyncStatus::InStep) code = 1;
                if (r.watch) code = 2;
                // Fewer than the loop holds: the next directory finds none.
                if (!qev::test::write_proc("/proc/sys/user/max_inotify_watches", "1")) code = cannot;
                fs::create_directories(t.a / "later" / "deeper");
                write_text(t.a / "new.txt", "new\n");
                if (code == cannot) stop.request_stop();
                return;
            }
            if (r.status != SyncStatus::Uncommitted) code = 3;
            if (!r.watch || r.watch->find("max_user_watches") == std::string::npos) code = 4;
            stop.request_stop();
        }, stop.get_token());
        if (code == 0 && (!ended || *ended != qev::SyncLoopEnd::Stopped)) code = 5;
        return code;
    });
    if (child == cannot) GTEST_SKIP() << "no user namespace for the child";
    // 1-2: the first report; 3-4: the second; 5: how the loop ended.
    EXPECT_EQ(child, 0);
}
#endif

#ifndef _WIN32
// A directory that cannot be read is named, and once a change of mode lets
// the watch in, a report says that all is seen again.
TEST_F(SyncLoop, ADirectoryThatCannotBeReadIsToldAndSoIsItsOpening) {
    Sandbox t;
    fs::create_directories(t.a / "shut" / "sub");
    const int child = in_child([&] {
        int code = 0;
        if (!qev::test::drop_permission_override()) return cannot;
        if (::chmod((t.a / "shut").c_str(), 0) != 0) return 97;
        std::stop_source stop;
        int reports = 0;
        auto ended = qev::run_sync_loop(t.branch, t.a, quick(), [&](const qev::SyncReport& r) {
            ++reports;
            if (reports == 1) {
                if (!r.watch || r.watch->find("shut") == std::string::npos) code = 1;
                ::chmod((t.a / "shut").c_str(), 0755);
            } else if (reports == 2) {
                if (!r.watch || r.watch->find("again") == std::string::npos) code = 2;
                write_text(t.a / "shut" / "sub" / "file.txt", "seen\n");
            } else {
                if (r.status != SyncStatus::Uncommitted || r.watch) code = 3;
                stop.request_stop();
            }
        }, stop.get_token());
        if (code == 0 && (!ended || *ended != qev::SyncLoopEnd::Stopped)) code = 4;
        return code;
    });
    if (child == cannot) GTEST_SKIP() << "the child could not give up its capabilities";
    // 1: the first report; 2: the second; 3: the write below the opened one; 4: how the loop ended.
    EXPECT_EQ(child, 0);
}
#endif

#ifndef _WIN32
// A missing remote is reported and looked at again at the interval: a
// lapsed token reads as one, and a person may create the repository later.
TEST_F(SyncLoop, ARemoteThatGoesMissingAndComesBackIsSyncedAgain) {
    Sandbox t;
    qev::test::LoopbackListener server(qev::test::answer_not_found);
    const std::string real = t.git(t.a, {"remote", "get-url", "origin"});
    t.git(t.a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/missing.git"});
    t.commit(t.a, "a.txt", "a\n", "from a");
    auto options = quick();
    options.interval = 1s;
    Loop loop(t.branch, t.a, options);
    ASSERT_EQ(loop.report(1), SyncStatus::RemoteMissing);
    EXPECT_EQ(qev::load_sync_settings().state, qev::SyncState::Failing);
    t.git(t.a, {"remote", "set-url", "origin", real});
    std::optional<SyncStatus> status;
    for (std::size_t n = 2; (status = loop.report(n)) == SyncStatus::RemoteMissing; ++n) {
    }
    EXPECT_EQ(status, SyncStatus::Synced);
    EXPECT_EQ(t.git(t.remote, {"log", "-1", "--format=%s", t.branch}), "from a");
}
#endif

TEST_F(SyncLoop, ABranchThatIsNeitherCheckedOutNorThereIsATypo) {
    Sandbox t;
    for (bool detached : {false, true}) {
        if (detached) t.git(t.a, {"checkout", "-q", "--detach"});
        auto ran = qev::run_sync_loop("mian", t.a, quick(), [](const qev::SyncReport&) {}, std::stop_token{});
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, qev::SyncLoopError::Kind::NoBranch);
        EXPECT_EQ(ran.error().head, detached ? "" : t.branch);
        EXPECT_EQ(qev::message(ran.error(), "notes", "mian"),
                  detached ? "notes has no branch mian (HEAD is detached)"
                           : "notes has no branch mian (HEAD is on " + t.branch + ")");
    }
    // A branch that is there but not checked out is the user's choice: busy.
    t.git(t.a, {"branch", "-q", "mian"});
    Loop loop("mian", t.a, quick());
    EXPECT_EQ(loop.report(1), SyncStatus::Busy);
}

// A tree deleted under the loop can leave its .git behind for a moment, or
// for good when something is written into it during the delete (a report
// file of a watch's, say, makes rmdir fail): a git directory without its
// HEAD is one being removed, and the loop must end rather than wait on it.
TEST_F(SyncLoop, EndsWhenItsGitDirectoryLosesItsHead) {
    Sandbox t;
    Loop loop(t.branch, t.a, quick());
    ASSERT_EQ(loop.report(1), SyncStatus::InStep);
    // The delete's first step that matters; the rest of .git may stay.
    fs::remove(t.a / ".git" / "HEAD");
    auto ended = loop.wait_end();
    ASSERT_TRUE(ended) << "the loop still waits on a git directory with no HEAD";
    ASSERT_TRUE(*ended);
    EXPECT_EQ(**ended, qev::SyncLoopEnd::Gone);
}

// The report callback runs on the loop's thread between cycles: it may end
// the loop by a stop request or by throwing, and either way the lock goes
// with the loop.
TEST_F(SyncLoop, TheReportCallbackMayStopItOrThrow) {
    Sandbox t;
    std::stop_source stop;
    auto ran = qev::run_sync_loop(t.branch, t.a, quick(), [&](const qev::SyncReport&) { stop.request_stop(); },
                                  stop.get_token());
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, qev::SyncLoopEnd::Stopped);

    struct Refused {};
    EXPECT_THROW(qev::run_sync_loop(t.branch, t.a, quick(), [](const qev::SyncReport&) { throw Refused{}; },
                                    std::stop_token{}),
                 Refused);
    auto lock = qev::try_lock_repository(t.a);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->held());
}

TEST_F(SyncLoop, NotAWorkTree) {
    qev::test::TempDir empty;
    auto ran = qev::run_sync_loop("main", empty.path(), quick(), [](const qev::SyncReport&) {}, std::stop_token{});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, qev::SyncLoopError::Kind::NotAWorkTree);
    EXPECT_EQ(qev::message(ran.error(), "notes", "main"), "notes is not the top of a git work tree");
}

}  // namespace
