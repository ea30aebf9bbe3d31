// What only Windows has to get right in the tree watch: what each completed
// directory read counts for (overflows and cut records included, which Wine
// never produces), folders that stay free to rename and remove while the
// tree is watched, the skipped parts, git's files outside the tree, and the
// vital entries seen from their parents.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tree_watch.hpp"
#include "platform/windows/change_records.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using qev::platform::TreeWatch;
using qev::platform::Wake;
using qev::platform::WatchSpec;
using qev::platform::win32::WatchTargets;
using qev::test::open_every_folder;
using qev::test::write_text;

// FILE_NOTIFY_INFORMATION records as the system lays them out: each begins
// on a DWORD boundary and gives the offset of the next, the last one 0.
std::vector<std::byte> records(std::initializer_list<std::wstring_view> names, DWORD action = FILE_ACTION_MODIFIED) {
    constexpr std::size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    std::vector<std::byte> bytes;
    std::size_t previous = 0;
    for (const std::wstring_view name : names) {
        const std::size_t start = bytes.size();
        if (start != 0) {
            const DWORD next = static_cast<DWORD>(start - previous);
            std::memcpy(bytes.data() + previous, &next, sizeof next);
        }
        FILE_NOTIFY_INFORMATION record{};
        record.Action = action;
        record.FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        bytes.resize(start + ((header + record.FileNameLength + 3) & ~std::size_t{3}));
        std::memcpy(bytes.data() + start, &record, header);
        std::memcpy(bytes.data() + start + header, name.data(), record.FileNameLength);
        previous = start;
    }
    return bytes;
}

std::vector<std::byte> cut_short(std::vector<std::byte> bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

TEST(WindowsChangeRecords, EachCompletionCountsForWhatItNames) {
    const WatchTargets tree{.whole = true,
                            .skip = {L".git", L"build"},
                            .changes = {L".git\\HEAD", L".git\\refs\\heads\\main"},
                            .vitals = {L".git"}};
    const WatchTargets parent{.vitals = {L"work"}};
    const WatchTargets git_dir{.changes = {L"packed-refs"}};
    const WatchTargets reftable{.changes = {L""}};
    struct Case {
        const char* what;
        const WatchTargets& targets;
        DWORD error;
        std::vector<std::byte> bytes;
        bool changed;
        bool check;
        bool lost;
    };
    const Case cases[] = {
        {"a file in the tree", tree, ERROR_SUCCESS, records({L"src\\a.txt"}), true, false, false},
        {"only skipped parts", tree, ERROR_SUCCESS,
         records({L".git\\objects\\ab\\cdef", L"build\\out.o", L"BUILD\\Deep\\x.o", L"build"}), false, true, false},
        {"a name that only begins like a skipped one", tree, ERROR_SUCCESS, records({L"builder.txt"}), true, false,
         false},
        {"a skipped change before a counted one", tree, ERROR_SUCCESS, records({L"build\\a.o", L"README"}), true,
         false, false},
        {"HEAD renamed into place", tree, ERROR_SUCCESS, records({L".git\\HEAD.lock", L".git\\HEAD"}), true, true,
         false},
        {"HEAD's lock file alone", tree, ERROR_SUCCESS, records({L".git\\HEAD.lock"}), false, true, false},
        {"a directory above a watched ref renamed", tree, ERROR_SUCCESS,
         records({L".git\\refs"}, FILE_ACTION_RENAMED_OLD_NAME), true, true, false},
        {"a directory above a watched ref removed", tree, ERROR_SUCCESS, records({L".git\\refs"}, FILE_ACTION_REMOVED),
         true, true, false},
        {"entries came or went in a directory above a watched ref", tree, ERROR_SUCCESS, records({L".git\\refs"}),
         false, true, false},
        {".git itself modified, as NTFS tells of git's lock files", tree, ERROR_SUCCESS, records({L".git"}), false,
         true, false},
        {".git itself renamed, in another case", tree, ERROR_SUCCESS, records({L".Git"}, FILE_ACTION_RENAMED_OLD_NAME),
         true, true, false},
        {"an overflow", tree, ERROR_NOTIFY_ENUM_DIR, {}, true, true, false},
        {"a completion with no records", tree, ERROR_SUCCESS, {}, true, true, false},
        {"a name cut short", tree, ERROR_SUCCESS, cut_short(records({L"src\\a.txt"}), 16), true, true, false},
        {"a header cut short", tree, ERROR_SUCCESS, cut_short(records({L"src\\a.txt"}), 8), true, true, false},
        {"the directory deleted under the read", tree, ERROR_ACCESS_DENIED, {}, true, true, true},
        {"the handle closed under the read", tree, 745, {}, true, true, true},
        {"the thread that issued the read ended", tree, ERROR_OPERATION_ABORTED, {}, true, true, false},
        {"the tree's name in its parent", parent, ERROR_SUCCESS, records({L"other", L"WORK"}), false, true, false},
        {"a longer name in the parent", parent, ERROR_SUCCESS, records({L"workshop"}), false, false, false},
        {"an overflow in the parent", parent, ERROR_NOTIFY_ENUM_DIR, {}, false, true, false},
        {"a file's lock file beside it", git_dir, ERROR_SUCCESS, records({L"packed-refs.lock"}), false, false,
         false},
        {"the file renamed into place", git_dir, ERROR_SUCCESS, records({L"packed-refs.lock", L"packed-refs"}), true,
         false, false},
        {"a directory watched whole", reftable, ERROR_SUCCESS, records({L"tables.list"}), true, false, false},
    };
    for (const Case& c : cases) {
        const auto outcome = qev::platform::win32::read_outcome(c.targets, c.error, c.bytes);
        EXPECT_EQ(outcome.changed, c.changed) << c.what;
        EXPECT_EQ(outcome.check, c.check) << c.what;
        EXPECT_EQ(outcome.lost, c.lost) << c.what;
    }
}

// A work tree as the sync loop watches it: its .git and one ignored folder
// skipped, git's HEAD, branch ref and packed-refs counted, and the tree and
// its .git vital.
class WindowsTreeWatch : public ::testing::Test {
protected:
    WindowsTreeWatch() { populate(work); }

    static void populate(const fs::path& tree) {
        for (const char* folder : {".git/refs/heads", ".git/objects", "ignored/deep", "src/inner"}) {
            fs::create_directories(tree / folder);
        }
        write_text(tree / ".git/HEAD", "ref: refs/heads/main\n");
        write_text(tree / "src/inner/file.txt", "text\n");
    }

    TreeWatch start(const WatchSpec& spec) {
        auto watch = TreeWatch::start(spec, stop.get_token());
        if (!watch) throw std::system_error(watch.error(), "starting the watch");
        return std::move(*watch);
    }

    TreeWatch start_on(const fs::path& tree) {
        return start({.tree = tree,
                      .skip = {tree / ".git", tree / "ignored"},
                      .files = {tree / ".git/HEAD", tree / ".git/refs/heads/main", tree / ".git/packed-refs"},
                      .vital = {tree, tree / ".git"}});
    }

    TreeWatch start() { return start_on(work); }

    // Long enough that Due means the change was never reported.
    static system_clock::time_point bound() { return system_clock::now() + 30s; }
    // For changes that must not wake the watch: one that did would come
    // before this, as the records of each directory come in order.
    static system_clock::time_point soon() { return system_clock::now() + 300ms; }

    qev::test::TempDir dir;
    fs::path work = dir / "work";
    std::stop_source stop;
};

void rename_entry(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "renaming");
    }
}

// A change made to a watched work tree, and how the watch answers it.
struct ChangeCase {
    const char* what;
    std::function<void(const fs::path& work)> change;
    Wake expected;
};

TEST_F(WindowsTreeWatch, ChangesCountOutsideTheSkippedPartsAndInGitsOwnFiles) {
    const ChangeCase cases[] = {
        {"a new file", [](const fs::path& w) { write_text(w / "src/new.txt", "x"); }, Wake::Changed},
        {"a file changed deep down", [](const fs::path& w) { write_text(w / "src/inner/file.txt", "more"); },
         Wake::Changed},
        {"a file in a folder made after the start",
         [](const fs::path& w) {
             fs::create_directories(w / "src/made/later");
             write_text(w / "src/made/later/file.txt", "x");
         },
         Wake::Changed},
        {"a write in an ignored folder", [](const fs::path& w) { write_text(w / "ignored/deep/out.o", "x"); },
         Wake::Due},
        {"git's objects", [](const fs::path& w) { write_text(w / ".git/objects/pack", "x"); }, Wake::Due},
        {"HEAD's lock file alone", [](const fs::path& w) { write_text(w / ".git/HEAD.lock", "x"); }, Wake::Due},
        {"HEAD renamed into place",
         [](const fs::path& w) {
             write_text(w / ".git/HEAD.lock", "ref: refs/heads/other\n");
             rename_entry(w / ".git/HEAD.lock", w / ".git/HEAD");
         },
         Wake::Changed},
        {"the branch's ref", [](const fs::path& w) { write_text(w / ".git/refs/heads/main", "0123\n"); },
         Wake::Changed},
        {"packed-refs made", [](const fs::path& w) { write_text(w / ".git/packed-refs", "# pack\n"); },
         Wake::Changed},
    };
    for (const ChangeCase& c : cases) {
        // A tree of its own each time: Wine's record of which directories
        // it watches outlives a watch that ended.
        qev::test::TempDir fresh;
        const fs::path tree = fresh / "work";
        populate(tree);
        TreeWatch watch = start_on(tree);
        open_every_folder(tree);
        c.change(tree);
        EXPECT_EQ(watch.wait(c.expected == Wake::Due ? soon() : bound()), c.expected) << c.what;
        EXPECT_FALSE(watch.incomplete()) << c.what;
    }
}

TEST_F(WindowsTreeWatch, FoldersInsideStayFreeToRenameAndRemove) {
    TreeWatch watch = start();
    open_every_folder(work);
    EXPECT_TRUE(MoveFileExW((work / "src/inner").c_str(), (work / "src/renamed").c_str(), 0))
        << "error " << GetLastError();
    EXPECT_EQ(qev::platform::remove_tree(work / "src"), std::error_code());
    EXPECT_EQ(qev::platform::remove_tree(work / "ignored"), std::error_code());
    EXPECT_FALSE(fs::exists(work / "src"));
    EXPECT_EQ(watch.wait(bound()), Wake::Changed);

    // The tree is still watched afterwards.
    watch.discard();
    write_text(work / "after.txt", "x");
    EXPECT_EQ(watch.wait(bound()), Wake::Changed);
}

TEST_F(WindowsTreeWatch, AVitalEntryGoneEndsTheWatchAndNothingElseDoes) {
    const ChangeCase cases[] = {
        {"the tree renamed", [](const fs::path& w) { rename_entry(w, w.parent_path() / "moved"); }, Wake::Gone},
        {"the tree removed", [](const fs::path& w) { ASSERT_FALSE(qev::platform::remove_tree(w)); }, Wake::Gone},
        {".git renamed", [](const fs::path& w) { rename_entry(w / ".git", w / "git-old"); }, Wake::Gone},
        {".git removed", [](const fs::path& w) { ASSERT_FALSE(qev::platform::remove_tree(w / ".git")); }, Wake::Gone},
        {"a folder inside .git renamed", [](const fs::path& w) { rename_entry(w / ".git/objects", w / ".git/o2"); },
         Wake::Due},
        {"a sibling of the tree made", [](const fs::path& w) { fs::create_directory(w.parent_path() / "work2"); },
         Wake::Due},
    };
    for (const ChangeCase& c : cases) {
        qev::test::TempDir parent;
        const fs::path tree = parent / "work";
        fs::create_directories(tree / ".git/objects");
        fs::create_directories(tree / "src");
        TreeWatch watch = start({.tree = tree, .skip = {tree / ".git"}, .files = {}, .vital = {tree, tree / ".git"}});
        open_every_folder(tree);
        c.change(tree);
        const Wake expected = c.expected;
        EXPECT_EQ(watch.wait(expected == Wake::Gone ? bound() : soon()), expected) << c.what;
        // Gone stays so.
        if (expected == Wake::Gone) {
            EXPECT_EQ(watch.wait(soon()), Wake::Gone) << c.what;
        }
    }
}

// A linked work tree: its git directory and the common one lie elsewhere,
// and some of the files watched there do not exist yet.
TEST_F(WindowsTreeWatch, GitsFilesOutsideTheTreeCountWhereverGitWritesThem) {
    const fs::path common = dir / "common.git";
    const fs::path own = common / "worktrees/work";
    fs::create_directories(own);
    fs::create_directories(common / "refs/heads");
    fs::create_directories(common / "objects");
    fs::create_directories(common / "reftable");
    write_text(own / "HEAD", "ref: refs/heads/feature/x\n");
    const WatchSpec spec{.tree = work,
                         .skip = {work / ".git"},
                         .files = {own / "HEAD", common / "refs/heads/feature/x", common / "packed-refs",
                                   common / "reftable"},
                         .vital = {work, work / ".git"}};
    struct Case {
        const char* what;
        std::function<void()> change;
        Wake expected;
    };
    const Case cases[] = {
        {"HEAD of the work tree", [&] { write_text(own / "HEAD", "ref: refs/heads/main\n"); }, Wake::Changed},
        {"the ref's folder made", [&] { fs::create_directories(common / "refs/heads/feature"); }, Wake::Changed},
        {"the ref made", [&] { write_text(common / "refs/heads/feature/x", "0123\n"); }, Wake::Changed},
        {"packed-refs made", [&] { write_text(common / "packed-refs", "# pack\n"); }, Wake::Changed},
        {"a table", [&] { write_text(common / "reftable/tables.list", "t\n"); }, Wake::Changed},
        {"another ref", [&] { write_text(common / "refs/heads/other", "0123\n"); }, Wake::Due},
        {"git's objects", [&] { write_text(common / "objects/pack", "x"); }, Wake::Due},
        {"the other work tree's HEAD", [&] { write_text(common / "HEAD", "x"); }, Wake::Due},
    };
    for (const Case& c : cases) {
        TreeWatch watch = start(spec);
        open_every_folder(common);
        c.change();
        EXPECT_EQ(watch.wait(c.expected == Wake::Due ? soon() : bound()), c.expected) << c.what;
        EXPECT_FALSE(watch.incomplete()) << c.what;
    }
}

// Windows cancels a thread's reads when it ends; a watch started on a
// thread that is gone goes on serving the one that waits.
TEST_F(WindowsTreeWatch, KeepsWatchingAfterTheStartingThreadEnded) {
    std::optional<TreeWatch> watch;
    std::thread([&] { watch.emplace(start()); }).join();
    open_every_folder(work);
    write_text(work / "src/one.txt", "x");
    EXPECT_EQ(watch->wait(bound()), Wake::Changed);
    watch->discard();
    write_text(work / "src/two.txt", "x");
    EXPECT_EQ(watch->wait(bound()), Wake::Changed);
    EXPECT_EQ(watch->wait(soon()), Wake::Due);
}

// Under the delete rules of Wine, FAT and older systems, deleting the tree
// stops at .git while the lock file lingers, pending deletion, held open by
// the watch's process. The watch ends, and once it has let go the delete
// goes through.
TEST_F(WindowsTreeWatch, DeletingTheTreeEndsTheWatchThoughItsLockFileLingers) {
    std::optional<qev::platform::FileLock> lock;
    {
        auto taken = qev::platform::FileLock::try_acquire(work / ".git/qev-sync.lock", "1");
        ASSERT_TRUE(taken) << taken.error().message();
        lock.emplace(std::move(*taken));
    }
    std::optional<TreeWatch> watch(start());
    open_every_folder(work);
    (void)qev::platform::remove_tree(work);
    // The deletions inside may show as a change first.
    Wake first = watch->wait(bound());
    if (first == Wake::Changed) first = watch->wait(bound());
    EXPECT_EQ(first, Wake::Gone);
    watch.reset();
    lock.reset();
    EXPECT_EQ(qev::platform::remove_tree(work), std::error_code());
    EXPECT_FALSE(fs::exists(work));
}

// A wait that fails for good is told once as a change, and the watch is
// incomplete from then on; later waits do not return at once but wait for
// the due time or the stop, as for a tree that cannot be watched.
TEST_F(WindowsTreeWatch, AWaitThatKeepsFailingBacksOffToTheDueTime) {
    TreeWatch watch = start();
    auto* const real_wait = qev::platform::win32::wait_for_handles;
    qev::platform::win32::wait_for_handles = [](DWORD, const HANDLE*, BOOL, DWORD) -> DWORD {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    };
    EXPECT_EQ(watch.wait(soon()), Wake::Changed);
    ASSERT_TRUE(watch.incomplete());
    EXPECT_NE(watch.incomplete()->find("cannot be waited for"), std::string::npos) << *watch.incomplete();
    for (int round = 0; round < 3; ++round) EXPECT_EQ(watch.wait(soon()), Wake::Due);
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    EXPECT_EQ(watch.wait(std::nullopt), Wake::Stopped);
    stopper.join();
    qev::platform::win32::wait_for_handles = real_wait;
}

// Past MAX_PATH, without the system's long path switch: the tree, its .git
// and a lock file in it, opened through the long form.
TEST_F(WindowsTreeWatch, WatchesATreePastMaxPathWithItsLock) {
    using qev::platform::win32::long_form;
    fs::path deep = dir.path();
    while (deep.native().size() <= 300) {
        deep /= std::wstring(40, L'd');
        ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr)) << GetLastError();
    }
    ASSERT_TRUE(CreateDirectoryW(long_form(deep / ".git").c_str(), nullptr)) << GetLastError();
    ASSERT_TRUE(qev::platform::replace_file(deep / ".git/HEAD", "ref: refs/heads/main\n"));
    auto lock = qev::platform::FileLock::try_acquire(deep / ".git/qev-sync.lock", "1");
    ASSERT_TRUE(lock) << lock.error().message();
    TreeWatch watch = start({.tree = deep, .skip = {deep / ".git"}, .files = {}, .vital = {deep, deep / ".git"}});
    EXPECT_FALSE(watch.incomplete());
    ASSERT_TRUE(qev::platform::replace_file(deep / "file.txt", "x"));
    EXPECT_EQ(watch.wait(bound()), Wake::Changed);
    EXPECT_NE(watch.wait(soon()), Wake::Gone) << "the lock counted as the tree's deletion";
}

}  // namespace
