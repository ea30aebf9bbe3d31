// What a tree watch does on every platform: which changes wake it, which do
// not, and how it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/tree_watch.hpp"
#include "support.hpp"

namespace qev::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test::TempDir;
using test::write_text;

using test::long_after;
using test::shortly;

// A work tree as the sync loop watches it: its .git and node_modules left
// out, HEAD, a branch's ref, packed-refs and reftable/ watched in .git, and
// the tree and its .git vital.
struct Repo {
    // Must stay the first member: the paths below are built from it in declaration order.
    TempDir root;
    fs::path tree = root / "work";
    fs::path git = tree / ".git";
    // A sibling of the tree under the same temporary directory, so entries can be renamed in and
    // out of the tree without copying.
    fs::path outside = root / "outside";

    // packed-refs and refs/heads/topic are not made here although spec() names them, so a case can
    // watch them appear. A case that needs them absent would break if they were added.
    Repo() {
        fs::create_directories(git / "refs" / "heads");
        fs::create_directories(git / "reftable");
        fs::create_directories(tree / "src" / "deep");
        fs::create_directories(tree / "node_modules" / "pkg");
        fs::create_directories(outside / "sub");
        write_text(git / "HEAD", "ref: refs/heads/main\n");
        write_text(git / "index", "index");
        write_text(git / "refs" / "heads" / "main", "1\n");
        write_text(tree / "src" / "file.txt", "content");
        write_text(tree / "node_modules" / "pkg" / "index.js", "module");
    }

    // The ref topic/one is named while even its parent directory is missing, so starting a watch
    // must cope with that. reftable is listed among the files but is a directory, and changes to
    // entries inside it count.
    WatchSpec spec() const {
        return WatchSpec{
            .tree = tree,
            .skip = {".git", "node_modules"},
            .files = {git / "HEAD", git / "refs" / "heads" / "main", git / "refs" / "heads" / "topic" / "one",
                      git / "packed-refs", git / "reftable"},
            .vital = {tree, git},
        };
    }

    // Starts a watch on the finished tree, so what the constructor wrote comes before it. A failed
    // start is thrown, because gtest's fatal assertions can't be used in a function that returns a
    // value. The default token has no stop source and so can never ask for a stop.
    TreeWatch watch(std::stop_token stop = {}) const {
        auto started = TreeWatch::start(spec(), std::move(stop));
        if (!started) throw std::system_error(started.error(), "starting the watch");
        test::open_every_folder(tree);
        return std::move(*started);
    }
};

using Step = std::function<void(const Repo&)>;

// One row of the test below: act must wake the watch, and then, where given, must wake it again.
// An empty then skips the second round.
struct ChangeCase {
    const char* what;
    Step act;
    // Done after the first change was seen: what must still be watched.
    Step then;
};

// Each case gets a fresh repository and watch, so no change leaks from one case to the next. The
// second step matters where act creates, moves or replaces something: it shows that the watch
// follows the new entry and did not merely notice its arrival.
TEST(TreeWatch, SeesEveryKindOfChange) {
    const ChangeCase cases[] = {
        {"a file written", [](const Repo& r) { write_text(r.tree / "src" / "file.txt", "changed"); }, {}},
        {"a file created", [](const Repo& r) { write_text(r.tree / "src" / "deep" / "new.txt", "new"); }, {}},
        {"a file removed", [](const Repo& r) { fs::remove(r.tree / "src" / "file.txt"); }, {}},
        {"a file renamed over another",
         [](const Repo& r) {
             // Written outside the tree first, so the rename is the only change the watch can see.
             write_text(r.root / "replacement", "new");
             fs::rename(r.root / "replacement", r.tree / "src" / "file.txt");
         },
         {}},
        {"a directory created with a file in it at once",
         [](const Repo& r) {
             // The file follows at once, perhaps before the new directory is itself being watched.
             // The later write to the same file shows that the directory was picked up.
             fs::create_directory(r.tree / "new");
             write_text(r.tree / "new" / "file", "1");
         },
         [](const Repo& r) { write_text(r.tree / "new" / "file", "2"); }},
        {"a deep directory made at once, then a file in it",
         [](const Repo& r) {
             // Four levels appear in one go, so noticing only a must still lead to watching
             // everything down to d.
             fs::create_directories(r.tree / "a" / "b" / "c" / "d");
             write_text(r.tree / "a" / "b" / "c" / "d" / "file", "1");
         },
         [](const Repo& r) { write_text(r.tree / "a" / "b" / "c" / "d" / "other", "2"); }},
        {"a directory moved within the tree",
         [](const Repo& r) { fs::rename(r.tree / "src", r.tree / "moved"); },
         [](const Repo& r) { write_text(r.tree / "moved" / "deep" / "file", "1"); }},
        {"a directory moved in from outside",
         [](const Repo& r) { fs::rename(r.outside, r.tree / "inside"); },
         [](const Repo& r) { write_text(r.tree / "inside" / "sub" / "file", "1"); }},
        {"HEAD replaced by a rename, as git writes it",
         [](const Repo& r) {
             // HEAD.lock is not in the watched list; the rename onto HEAD is what has to count.
             // The plain write afterwards would be missed by a watch tied to the replaced file
             // instead of the name.
             write_text(r.git / "HEAD.lock", "ref: refs/heads/other\n");
             fs::rename(r.git / "HEAD.lock", r.git / "HEAD");
         },
         [](const Repo& r) { write_text(r.git / "HEAD", "ref: refs/heads/main\n"); }},
        {"a branch's ref written", [](const Repo& r) { write_text(r.git / "refs" / "heads" / "main", "2\n"); },
         {}},
        {"packed-refs created", [](const Repo& r) { write_text(r.git / "packed-refs", "# pack-refs\n"); }, {}},
        {"a ref whose directory did not exist",
         [](const Repo& r) {
             // Both the missing directory and the ref in it appear after the start, so the watch
             // has to reach topic/one through parents that did not exist.
             fs::create_directories(r.git / "refs" / "heads" / "topic");
             write_text(r.git / "refs" / "heads" / "topic" / "one", "1\n");
         },
         [](const Repo& r) { write_text(r.git / "refs" / "heads" / "topic" / "one", "2\n"); }},
        {"a table in a watched directory of git's",
         [](const Repo& r) { write_text(r.git / "reftable" / "tables.list", "1"); },
         [](const Repo& r) { write_text(r.git / "reftable" / "tables.list", "2"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Repo repo;
        TreeWatch watch = repo.watch();
        c.act(repo);
        EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
        test::open_every_folder(repo.tree);
        // An empty std::function tests as false; calling one would throw.
        if (c.then) {
            c.then(repo);
            EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
        }
        // Everything that happened was taken by that one return.
        EXPECT_EQ(watch.wait(shortly()), Wake::Due);
    }
}

// Each act must let the wait run out to its due time. The case that does nothing is the control:
// it shows that starting a watch doesn't itself count as a change.
TEST(TreeWatch, LeavesOutWhatIsNotWatched) {
    const std::pair<const char*, Step> cases[] = {
        {"nothing at all", [](const Repo&) {}},
        {"a file of git's that is not watched", [](const Repo& r) { write_text(r.git / "index", "other"); }},
        {"a new object directory of git's",
         [](const Repo& r) {
             // The new directory lands directly in .git, beside the watched HEAD and packed-refs,
             // so it must be told apart from them by name.
             fs::create_directories(r.git / "objects" / "ab");
             write_text(r.git / "objects" / "ab" / "cdef", "object");
         }},
        {"a file in a skipped directory",
         [](const Repo& r) { write_text(r.tree / "node_modules" / "pkg" / "index.js", "changed"); }},
        {"a new directory in a skipped directory",
         [](const Repo& r) {
             // New directories below a skipped one must not be picked up either, unlike those made
             // elsewhere in the tree.
             fs::create_directories(r.tree / "node_modules" / "other" / "lib");
             write_text(r.tree / "node_modules" / "other" / "lib" / "index.js", "new");
         }},
        {"a file outside the tree", [](const Repo& r) { write_text(r.outside / "sub" / "file", "new"); }},
    };
    for (const auto& [what, act] : cases) {
        SCOPED_TRACE(what);
        Repo repo;
        TreeWatch watch = repo.watch();
        act(repo);
        EXPECT_EQ(watch.wait(shortly()), Wake::Due);
    }
}

TEST(TreeWatch, ADirectoryMovedOutOfTheTreeIsNoLongerWatched) {
    if (test::under_wine()) GTEST_SKIP() << "Wine reports changes in a directory moved away under its old name";
    Repo repo;
    TreeWatch watch = repo.watch();
    fs::rename(repo.tree / "src", repo.outside / "src");
    // Takes the move itself, so that the wait below can only be woken by the write in the moved
    // directory.
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
    write_text(repo.outside / "src" / "deep" / "file", "new");
    EXPECT_EQ(watch.wait(shortly()), Wake::Due);
}

// Covers both vital entries, each removed, moved away or replaced. The replacements are the hard
// cases, since looking the path up again finds a directory there.
TEST(TreeWatch, EndsWhenAVitalEntryGoes) {
    const std::pair<const char*, Step> cases[] = {
        {".git removed", [](const Repo& r) { fs::remove_all(r.git); }},
        {".git moved away", [](const Repo& r) { fs::rename(r.git, r.tree / "old-git"); }},
        {"the tree removed", [](const Repo& r) { fs::remove_all(r.tree); }},
        {"the tree moved away", [](const Repo& r) { fs::rename(r.tree, r.root / "elsewhere"); }},
        // Another entry under the same name, a copy made beforehand and
        // the two steps microseconds apart: every name the watch looks up
        // is there, but the lock and the watches stay with the old one.
        {"the tree swapped for a copy",
         [](const Repo& r) {
             // The copy is made outside the tree and before the swap, so the watch sees nothing
             // until the renames.
             fs::copy(r.tree, r.root / "copy", fs::copy_options::recursive);
             fs::rename(r.tree, r.root / "work.old");
             fs::rename(r.root / "copy", r.tree);
         }},
        // Where a deleted directory lingers while the watch holds it open
        // (Wine, FAT, network shares), the copy cannot take its name yet.
        {"the tree removed and a copy put in its place",
         [](const Repo& r) {
             fs::copy(r.tree, r.root / "copy", fs::copy_options::recursive);
             fs::remove_all(r.tree);
             // The error_code overload keeps a refused rename from throwing. The case holds either
             // way: the name is then missing or belongs to another directory, and both must end
             // the watch.
             std::error_code lingers;
             fs::rename(r.root / "copy", r.tree, lingers);
         }},
        {".git swapped for a copy",
         [](const Repo& r) {
             fs::copy(r.git, r.root / "git-copy", fs::copy_options::recursive);
             // The old .git stays inside the watched tree under a new name, so this step may also
             // show as an ordinary change.
             fs::rename(r.git, r.tree / "old-git");
             fs::rename(r.root / "git-copy", r.git);
         }},
    };
    for (const auto& [what, act] : cases) {
        SCOPED_TRACE(what);
        Repo repo;
        TreeWatch watch = repo.watch();
        act(repo);
        Wake first = watch.wait(long_after());
        // A removal may show as a change first; it ends the watch at the latest next.
        if (first == Wake::Changed) first = watch.wait(long_after());
        EXPECT_EQ(first, Wake::Gone);
        // Gone is final: a second wait reports it again instead of running to its due time.
        EXPECT_EQ(watch.wait(long_after()), Wake::Gone);
    }
}

// The start itself succeeds, or watch() would throw, and the first wait reports the loss. A
// missing tree differs: there the start fails, as the last test shows.
TEST(TreeWatch, AVitalEntryMissingAtTheStartIsGoneAtOnce) {
    Repo repo;
    fs::remove_all(repo.git);
    TreeWatch watch = repo.watch();
    EXPECT_EQ(watch.wait(long_after()), Wake::Gone);
}

// A stop must win whether it comes before the start, before the wait or on top of a pending
// change, and it must stay in force for later waits.
TEST(TreeWatch, StopsWhenAsked) {
    struct StopCase {
        const char* what;
        bool before_start;
        bool with_change;
    };
    for (const auto& c : {StopCase{"asked before the start", true, false},
                          StopCase{"asked before the wait", false, false},
                          StopCase{"asked with a change pending", false, true}}) {
        SCOPED_TRACE(c.what);
        Repo repo;
        std::stop_source stop;
        if (c.before_start) stop.request_stop();
        TreeWatch watch = repo.watch(stop.get_token());
        if (c.with_change) write_text(repo.tree / "src" / "file.txt", "changed");
        // In the first case this is a second request, which has no effect.
        stop.request_stop();
        // With no due time, a missed stop would show as a hanging test, not as a failed
        // comparison.
        EXPECT_EQ(watch.wait(std::nullopt), Wake::Stopped);
        EXPECT_EQ(watch.wait(std::nullopt), Wake::Stopped);
    }
}

TEST(TreeWatch, StopsFromAnotherThreadWhileWaitingWithNoDueTime) {
    Repo repo;
    std::stop_source stop;
    TreeWatch watch = repo.watch(stop.get_token());
    // Declared after the stop source and the watch, so it is joined before either is destroyed.
    // The sleep gives the wait time to begin; should the stop still come first, the expected
    // result is the same.
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_EQ(watch.wait(std::nullopt), Wake::Stopped);
}

TEST(TreeWatch, ADueTimeThatHasPassedIsDueAtOnce) {
    Repo repo;
    TreeWatch watch = repo.watch();
    EXPECT_EQ(watch.wait(Clock::now() - 1s), Wake::Due);
    // The clock's epoch lies decades back, so the time left is a very large negative span and must
    // not turn into a long wait.
    EXPECT_EQ(watch.wait(Clock::time_point{}), Wake::Due);
    EXPECT_EQ(watch.wait(shortly()), Wake::Due);
}

TEST(TreeWatch, ADueTimeThatHasPassedComesBeforeChangesWhichStayPending) {
    Repo repo;
    TreeWatch watch = repo.watch();
    write_text(repo.tree / "src" / "file.txt", "changed");
    // The due time is checked before the changes, and returning Due must not use up the change:
    // the next wait still reports it.
    EXPECT_EQ(watch.wait(Clock::now() - 1s), Wake::Due);
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
}

// A discard must forget the changes so far without forgetting what they taught the watch:
// made/below is new, and its creation is dropped, yet it has to be watched from then on.
TEST(TreeWatch, DiscardDropsChangesButKeepsWatching) {
    Repo repo;
    TreeWatch watch = repo.watch();
    write_text(repo.tree / "src" / "file.txt", "mine");
    fs::create_directories(repo.tree / "made" / "below");
    watch.discard();
    test::open_every_folder(repo.tree);
    EXPECT_EQ(watch.wait(shortly()), Wake::Due);
    // The directory made before the discard is watched all the same.
    write_text(repo.tree / "made" / "below" / "file", "theirs");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
}

TEST(TreeWatch, AMovedWatchKeepsWorking) {
    Repo repo;
    // Held in an optional so that the moved-from watch can be destroyed before the wait. Its
    // destructor must not release what the new owner took over.
    std::optional<TreeWatch> first(repo.watch());
    TreeWatch moved(std::move(*first));
    first.reset();
    write_text(repo.tree / "src" / "file.txt", "changed");
    EXPECT_EQ(moved.wait(long_after()), Wake::Changed);
}

TEST(TreeWatch, RefusesATreeThatIsNotThere) {
    TempDir temp;
    WatchSpec spec;
    spec.tree = temp / "missing";
    // Called directly because Repo's watch() turns a failed start into an exception, and the error
    // itself is wanted here.
    auto started = TreeWatch::start(spec, {});
    ASSERT_FALSE(started.has_value());
    // Comparing with std::errc matches by meaning, so each platform may report its own native code
    // for a missing path.
    EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qev::platform
