// The tree watch on Linux: inotify's own limits and turns, seen through the
// watches the process holds (/proc/self/fdinfo) and through children whose
// limits are lowered in a user namespace of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tree_watch.hpp"
#include "support.hpp"

namespace qev::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test::TempDir;
using test::write_proc;
using test::write_text;

using test::long_after;
using test::shortly;
using test::watches_held;

// For the tests that run in this process: a failed start is thrown, which ends the test with the
// system's error text. The bodies run in a child call TreeWatch::start themselves, because there a
// failed start has to become an exit code of its own.
TreeWatch start(const WatchSpec& spec, std::stop_token stop = {}) {
    auto started = TreeWatch::start(spec, std::move(stop));
    if (!started) throw std::system_error(started.error(), "starting the watch");
    return std::move(*started);
}

// The other fields of the spec keep their defaults; a test that wants something skipped or vital
// adds it to the returned value.
WatchSpec tree_only(const fs::path& tree) {
    WatchSpec spec;
    spec.tree = tree;
    return spec;
}

// The directories are named from "0" to count - 1, and `under` and its missing parents come into
// being along with the first. The tests that count watches therefore add one for `under` itself.
void make_dirs(const fs::path& under, int count) {
    for (int i = 0; i < count; ++i) fs::create_directories(under / std::to_string(i));
}

// Runs `body` in a forked child and returns its exit code; 77 from the
// child means it could not set up what it needed.
constexpr int kCannot = 77;
// A failed expectation in the child would be lost with its copy of the test's state, so a body
// reports through small exit codes, a different one for each step that can go wrong. -1 means that
// the fork or the wait failed or that a signal ended the child, 99 that the body threw. The child
// leaves by _exit, so it neither goes on with the parent's tests nor flushes output buffered
// before the fork.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 98;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        ::_exit(code);
    }
    int status = 0;
    // The status holds an exit code only after waitpid has returned this child and the child ended
    // by itself, hence the order of the tests.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A mount namespace of the child's own, whose mounts reach no one else.
bool enter_mount_namespace() {
    // The user namespace comes first, as it brings the right to mount. A new mount namespace still
    // takes part in the propagation of the one it was copied from, so everything below / is made
    // private before a test mounts anything.
    return test::enter_user_namespace(CLONE_NEWNS) && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST(PosixTreeWatch, HoldsOneWatchPerDirectoryLeavingOutSkippedOnes) {
    TempDir temp;
    fs::path tree = temp / "tree";
    make_dirs(tree / "a", 5);
    make_dirs(tree / "a" / "3" / "build", 4);
    make_dirs(tree / "a" / "4" / "build", 2);
    make_dirs(tree / "node_modules", 7);
    make_dirs(tree / ".git" / "objects", 7);
    // The link leads to the parent of the tree, so following it would come back to the tree and
    // push the count past ten.
    fs::create_symlink(temp.path(), tree / "link");
    WatchSpec spec = tree_only(tree);
    spec.skip = {"node_modules", ".git", "a/3/build"};
    // The count covers the whole process, so the test compares two readings instead of expecting
    // an absolute number.
    std::size_t before = watches_held();
    TreeWatch watch = start(spec);
    // The tree, a and its five, a/4/build and its two: no link followed,
    // nothing skipped entered, a skipped name elsewhere watched.
    EXPECT_EQ(watches_held() - before, 10u);
    write_text(tree / "a" / "3" / "build" / "0" / "out.o", "left out");
    write_text(tree / "a" / "3" / "build" / "out.o", "left out");
    // Due means that the deadline passed with nothing to report, so neither write may have woken
    // the watch.
    EXPECT_EQ(watch.wait(shortly()), Wake::Due);
    write_text(tree / "a" / "4" / "build" / "out.o", "watched");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
}

TEST(PosixTreeWatch, LetsGoOfTheWatchesOfWhatLeavesTheTree) {
    // In two of the cases the directories live on elsewhere. An inotify watch belongs to the inode
    // and moves along with it, so the kernel drops the watches by itself only in the case that
    // removes them.
    const std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>> cases[] = {
        {"moved out", [](const fs::path& tree, const fs::path& out) { fs::rename(tree / "a", out / "a"); }},
        {"removed", [](const fs::path& tree, const fs::path&) { fs::remove_all(tree / "a"); }},
        {"moved into a skipped directory",
         [](const fs::path& tree, const fs::path&) { fs::rename(tree / "a", tree / "skipped" / "a"); }},
    };
    for (const auto& [what, act] : cases) {
        SCOPED_TRACE(what);
        TempDir temp;
        fs::path tree = temp / "tree";
        make_dirs(tree / "a", 6);
        make_dirs(tree / "b", 2);
        fs::create_directories(tree / "skipped");
        WatchSpec spec = tree_only(tree);
        spec.skip = {"skipped"};
        TreeWatch watch = start(spec);
        // Taken with the watch running: the tree, a and its six, b and its two make 11. After the
        // act 4 should be left, which is the difference of 7 expected below.
        std::size_t before = watches_held();
        act(tree, temp.path());
        // The wait has to come before the second count, because it is what gives the watch the
        // chance to handle the events and let go of what left.
        EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
        EXPECT_EQ(before - watches_held(), 7u);
        // The rest is watched as before.
        write_text(tree / "b" / "1" / "file", "new");
        EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
    }
}

TEST(PosixTreeWatch, FollowsALinkOnlyAsTheRoot) {
    TempDir temp;
    fs::create_directories(temp / "real" / "sub");
    fs::create_directories(temp / "elsewhere");
    fs::create_directory_symlink(temp / "real", temp / "root-link");
    fs::create_directory_symlink(temp / "elsewhere", temp / "real" / "inner-link");
    // The root is named through a link and must be followed, while inner-link, inside the tree it
    // leads to, must not be.
    TreeWatch watch = start(tree_only(temp / "root-link"));
    write_text(temp / "elsewhere" / "file", "not in the tree");
    EXPECT_EQ(watch.wait(shortly()), Wake::Due);
    write_text(temp / "real" / "sub" / "file", "in the tree");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
}

TEST(PosixTreeWatch, AnOverflowRescansSoADirectoryMadeMeanwhileIsWatched) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // The limit belongs to the system and decides how many files the test makes, so an unreadable
    // or very large one skips the test.
    if (!(limit_file >> limit) || limit > 200000) GTEST_SKIP() << "the queue is too long to fill here";
    TempDir temp;
    fs::path tree = temp / "tree";
    fs::create_directories(tree / "flood");
    TreeWatch watch = start(tree_only(tree));
    // One event per file, more than the queue holds: the directory's own
    // event is lost to the overflow.
    for (long i = 0; i <= limit; ++i) {
        // Different names keep the kernel from merging the events. With a limit of 16384, for
        // example, the loop makes files 0 to 16384, which is 16385 creations with no wait in
        // between to empty the queue.
        int fd = ::open((tree / "flood" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    fs::create_directories(tree / "late" / "below");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
    // The first wake could come from the flood alone. This write is the real check: it can be
    // noticed only if the rescan found late and below, whose creation came after the queue was
    // full.
    write_text(tree / "late" / "below" / "file", "new");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
}

TEST(PosixTreeWatch, AVitalDirectoryRemovedWhileHeldOpenIsGone) {
    TempDir temp;
    fs::path tree = temp / "tree";
    fs::create_directories(tree / ".git" / "refs");
    write_text(tree / ".git" / "HEAD", "ref: refs/heads/main\n");
    WatchSpec spec = tree_only(tree);
    spec.skip = {".git"};
    // The directory is skipped and vital at once: what happens inside it is left out, but its
    // disappearance must still be reported.
    spec.vital = {tree, tree / ".git"};
    TreeWatch watch = start(spec);
    // An open descriptor keeps a removed inode alive, and the kernel sends the event for the
    // deletion of a watched inode only when the inode itself goes. The watch has to notice the
    // loss of the name without that event.
    int dir = ::open((tree / ".git").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int file = ::open((tree / ".git" / "HEAD").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    ASSERT_GE(file, 0);
    fs::remove_all(tree / ".git");
    EXPECT_EQ(watch.wait(long_after()), Wake::Gone);
    ::close(file);
    ::close(dir);
}

TEST(PosixTreeWatch, TakesRelativePathsFromTheTree) {
    TempDir temp;
    fs::path tree = temp / "tree";
    fs::create_directories(tree / ".git");
    write_text(tree / ".git" / "HEAD", "ref: refs/heads/main\n");
    WatchSpec spec = tree_only(tree);
    spec.skip = {".git"};
    // The file lies in a skipped directory, so the change below can be seen only because the file
    // is listed here. Both this path and the vital one would miss if they were taken from the
    // working directory of the process.
    spec.files = {".git/HEAD"};
    spec.vital = {".git"};
    TreeWatch watch = start(spec);
    write_text(tree / ".git" / "HEAD", "ref: refs/heads/other\n");
    EXPECT_EQ(watch.wait(long_after()), Wake::Changed);
    fs::remove_all(tree / ".git");
    EXPECT_EQ(watch.wait(long_after()), Wake::Gone);
}

TEST(PosixTreeWatch, IsCompleteOnALocalFileSystem) {
    TempDir temp;
    EXPECT_EQ(start(tree_only(temp.path())).incomplete(), std::nullopt);
}

// The least a FUSE server answers for a tree that is one empty directory:
// enough for the kernel to mount it, stat it, list it and count it.
void serve_empty_fuse(int fd) {
    // The kernel refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER. The extra 4096
    // bytes leave room for the largest write that the answer to FUSE_INIT allows.
    std::vector<char> request(FUSE_MIN_READ_BUFFER + 4096);
    for (;;) {
        ssize_t got = ::read(fd, request.data(), request.size());
        if (got < 0 && errno == EINTR) continue;
        // A failed read, as after an unmount, also lands here, since -1 is less than the size of a
        // header. The server then ends.
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
        fuse_in_header in{};
        std::memcpy(&in, request.data(), sizeof in);
        // These two requests take no reply.
        if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET) continue;
        // The reply starts as a bare header, and `body` makes it longer for the requests that
        // return a structure. The header itself is filled in last, when the length is known.
        std::vector<char> reply(sizeof(fuse_out_header));
        auto body = [&reply](const auto& value) {
            reply.resize(sizeof(fuse_out_header) + sizeof value);
            std::memcpy(reply.data() + sizeof(fuse_out_header), &value, sizeof value);
        };
        int error = 0;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_out init{};
            init.major = FUSE_KERNEL_VERSION;
            init.minor = FUSE_KERNEL_MINOR_VERSION;
            init.max_write = 4096;
            body(init);
            break;
        }
        case FUSE_GETATTR: {
            // The type in the mode has to agree with rootmode in the mount options, as the kernel
            // gives up on an inode whose type changes. The zero validity times make it ask again
            // instead of caching the attributes.
            fuse_attr_out attr{};
            attr.attr.ino = FUSE_ROOT_ID;
            attr.attr.mode = S_IFDIR | 0755;
            attr.attr.nlink = 2;
            body(attr);
            break;
        }
        case FUSE_STATFS: body(fuse_statfs_out{}); break;
        case FUSE_OPENDIR: body(fuse_open_out{}); break;
        // For a listing, a reply without a body means the end of the directory, which is how the
        // tree appears empty.
        case FUSE_READDIR:
        case FUSE_RELEASEDIR:
        case FUSE_DESTROY: break;
        case FUSE_LOOKUP: error = -ENOENT; break;
        default: error = -ENOSYS; break;
        }
        // The kernel accepts a reply only if `unique` matches the request and `len` equals the
        // bytes written. An answer to FUSE_GETATTR is 16 bytes of header and 104 of attributes,
        // 120 in all; an error is the 16 bytes alone.
        fuse_out_header out{static_cast<std::uint32_t>(reply.size()), error, in.unique};
        if (error != 0) reply.resize(sizeof out);
        out.len = static_cast<std::uint32_t>(reply.size());
        std::memcpy(reply.data(), &out, sizeof out);
        if (::write(fd, reply.data(), reply.size()) < 0 || in.opcode == FUSE_DESTROY) return;
    }
}

TEST(PosixTreeWatch, AFuseFileSystemInTheTreeMakesItIncomplete) {
    // Where the mount is, from the tree: the root itself, or a directory
    // below it whose name mountinfo escapes.
    for (const char* below : {"", "sub/remote share"}) {
        SCOPED_TRACE(below);
        TempDir temp;
        fs::path tree = temp / "tree";
        // Appending an empty path would add a trailing slash and leave filename() empty. The
        // search for the name at the end would then succeed in any text.
        fs::path mount_point = *below != 0 ? tree / below : tree;
        fs::create_directories(mount_point);
        int code = in_child([&] {
            // A mount of the child's own, gone with it.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                return kCannot;
            }
            int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
            if (fd < 0) return kCannot;
            // The root's mode is given in octal, where 40000 is the directory type. The descriptor
            // ties the mount to the server started below.
            std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
            if (::mount("qev-test", mount_point.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
                return kCannot;
            }
            // The server has to run before the watch starts, since a look at the mount blocks
            // until someone answers. It is detached because it reads for as long as the mount
            // lives; the child's _exit ends it.
            std::thread server(serve_empty_fuse, fd);
            server.detach();
            auto watch = TreeWatch::start(tree_only(tree), {});
            if (!watch) return 1;
            auto why = watch->incomplete();
            if (!why || why->find("FUSE") == std::string::npos) return 2;
            // mountinfo writes the space in "remote share" as \040, so the plain name is found
            // only if the watch has undone the escape.
            return why->find(mount_point.filename().native()) != std::string::npos ? 0 : 3;
        });
        // The skip leaves the whole test, not just this round of the loop.
        if (code == kCannot) GTEST_SKIP() << "no FUSE mount for the child";
        EXPECT_EQ(code, 0);
    }
}

TEST(PosixTreeWatch, WatchesRunningOutMakeItIncompleteNotFailed) {
    TempDir temp;
    fs::path tree = temp / "tree";
    make_dirs(tree, 20);
    int code = in_child([&] {
        // The limit of a user namespace of the child's own: the system's is
        // left alone.
        if (::unshare(CLONE_NEWUSER) != 0) return kCannot;
        // The temporary stream is flushed and closed at the end of the statement, so the next line
        // reads back what the kernel took. Four watches are far too few for the tree and its 20
        // directories.
        std::ofstream("/proc/sys/user/max_inotify_watches") << 4;
        std::ifstream check("/proc/sys/user/max_inotify_watches");
        int limit = 0;
        if (!(check >> limit) || limit != 4) return kCannot;
        auto watch = TreeWatch::start(tree_only(tree), {});
        if (!watch) return 1;
        auto why = watch->incomplete();
        if (!why || why->find("max_user_watches") == std::string::npos) return 2;
        // Asking must not use up the reason: a second call gives the same answer.
        if (watch->incomplete() != why) return 3;
        // What is watched still counts: the root came first.
        write_text(tree / "file", "new");
        return watch->wait(long_after()) == Wake::Changed ? 0 : 4;
    });
    if (code == kCannot) GTEST_SKIP() << "no user namespace for the child";
    EXPECT_EQ(code, 0);
}

TEST(PosixTreeWatch, WatchesRunningOutAfterTheStartMakeItIncomplete) {
    TempDir temp;
    fs::path tree = temp / "tree";
    make_dirs(tree, 3);
    int code = in_child([&] {
        // 100 is ample for the tree and its three directories, so the start is complete and
        // whatever is missing later comes from the lowered limit.
        if (::unshare(CLONE_NEWUSER) != 0 || !write_proc("/proc/sys/user/max_inotify_watches", "100")) {
            return kCannot;
        }
        auto watch = TreeWatch::start(tree_only(tree), {});
        if (!watch) return 1;
        if (watch->incomplete()) return 2;
        // Fewer than it holds already: the next directory finds none left.
        if (!write_proc("/proc/sys/user/max_inotify_watches", "1")) return kCannot;
        // Lowering the limit takes no existing watch away, so the root still reports the new
        // directory. It is the watch on the directory itself that cannot be added.
        fs::create_directories(tree / "late");
        if (watch->wait(long_after()) != Wake::Changed) return 3;
        auto why = watch->incomplete();
        return why && why->find("max_user_watches") != std::string::npos ? 0 : 4;
    });
    if (code == kCannot) GTEST_SKIP() << "no user namespace for the child";
    EXPECT_EQ(code, 0);
}

TEST(PosixTreeWatch, ADirectoryThatCannotBeReadIsWatchedOnceItCan) {
    struct Case {
        const char* what;
        const char* shut;  // the directory whose mode shuts the watch out
        mode_t mode;
        const char* inside;  // a file below the directory that cannot be read
    };
    // In the second case, mode 0644 lets the watch read the name inner in outer but not open it.
    // The reason still has to name outer, the directory whose mode is at fault.
    const Case cases[] = {
        {"by its own mode", "shut", 0, "shut/sub/file"},
        {"by its parent's, which may be listed but not entered", "outer", 0644, "outer/inner/sub/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir temp;
        fs::path tree = temp / "tree";
        fs::create_directories((tree / c.inside).parent_path());
        fs::create_directories(tree / "open");
        int code = in_child([&] {
            // A process with root's capabilities passes over mode bits, and nothing would be shut
            // out.
            if (!test::drop_permission_override()) return kCannot;
            if (::chmod((tree / c.shut).c_str(), c.mode) != 0) return 1;
            auto watch = TreeWatch::start(tree_only(tree), {});
            if (!watch) return 2;
            // Named, and the rest of the tree watched meanwhile.
            auto why = watch->incomplete();
            if (!why || why->find(c.shut) == std::string::npos || why->find("permission") == std::string::npos) {
                return 3;
            }
            write_text(tree / "open" / "file", "new");
            if (watch->wait(long_after()) != Wake::Changed) return 4;
            // The change of mode must wake the watch by itself, as no file is touched. The reason
            // has to be gone after that wake, and the write that follows lies a level deeper, in
            // sub, so the directories below must have been taken in too.
            if (::chmod((tree / c.shut).c_str(), 0755) != 0) return 5;
            if (watch->wait(long_after()) != Wake::Changed) return 6;
            if (watch->incomplete()) return 7;
            write_text(tree / c.inside, "now seen");
            return watch->wait(long_after()) == Wake::Changed ? 0 : 8;
        });
        if (code == kCannot) GTEST_SKIP() << "the child could not give up its capabilities";
        EXPECT_EQ(code, 0);
    }
}

TEST(PosixTreeWatch, WatchesWhatAMountInTheTreeShowsAndCountsItsComingAndGoing) {
    for (bool mounted_first : {false, true}) {
        SCOPED_TRACE(mounted_first ? "mounted before the start" : "mounted after the start");
        TempDir temp;
        fs::path tree = temp / "tree";
        fs::path point = tree / "sub";
        // What the mount covers, seen again once it is gone.
        fs::create_directories(point / "covered");
        int code = in_child([&] {
            if (!enter_mount_namespace()) return kCannot;
            // The new tmpfs is empty and hides `covered` until it is unmounted.
            auto mount_tmpfs = [&] { return ::mount("qev-test", point.c_str(), "tmpfs", 0, nullptr) == 0; };
            if (mounted_first && !mount_tmpfs()) return kCannot;
            auto watch = TreeWatch::start(tree_only(tree), {});
            if (!watch) return 1;
            if (!mounted_first) {
                if (!mount_tmpfs()) return kCannot;
                if (watch->wait(long_after()) != Wake::Changed) return 2;
            }
            // Watches belong to inodes, so one on the covered directory does not see this. The
            // wake shows that the root of the mount is watched, and the write after it that a
            // directory made there is as well.
            fs::create_directories(point / "on-tmpfs");
            if (watch->wait(long_after()) != Wake::Changed) return 3;
            write_text(point / "on-tmpfs" / "file", "new");
            if (watch->wait(long_after()) != Wake::Changed) return 4;
            if (::umount2(point.c_str(), 0) != 0) return 5;
            if (watch->wait(long_after()) != Wake::Changed) return 6;
            // With the mount gone the same path leads to the old directory again, and its
            // subdirectory must be watched once more.
            write_text(point / "covered" / "file", "seen again");
            return watch->wait(long_after()) == Wake::Changed ? 0 : 7;
        });
        if (code == kCannot) GTEST_SKIP() << "no user and mount namespace for the child";
        EXPECT_EQ(code, 0);
    }
}

TEST(PosixTreeWatch, AMountOverTheTreeIsAnotherTreeInItsPlace) {
    TempDir temp;
    fs::path tree = temp / "tree";
    fs::create_directories(tree / "sub");
    int code = in_child([&] {
        if (!enter_mount_namespace()) return kCannot;
        WatchSpec spec = tree_only(tree);
        spec.vital = {tree};
        auto watch = TreeWatch::start(spec, {});
        if (!watch) return 1;
        // The mount leaves the old directory intact but out of reach by its path. As the tree is
        // vital this counts as Gone, whereas a mount below the tree, in the test before, is a mere
        // change.
        if (::mount("qev-test", tree.c_str(), "tmpfs", 0, nullptr) != 0) return kCannot;
        return watch->wait(long_after()) == Wake::Gone ? 0 : 2;
    });
    if (code == kCannot) GTEST_SKIP() << "no user and mount namespace for the child";
    EXPECT_EQ(code, 0);
}

TEST(PosixTreeWatch, NoInotifyInstanceLeftMakesItIncompleteNotFailed) {
    TempDir temp;
    int code = in_child([&] {
        // EMFILE is what inotify_init1 returns when the user has no instance left, so the watch
        // meets the real error without the test using up instances.
        if (!test::fail_system_call(SYS_inotify_init1, EMFILE)) return kCannot;
        std::stop_source stop;
        auto watch = TreeWatch::start(tree_only(temp.path()), stop.get_token());
        if (!watch) return 1;
        auto why = watch->incomplete();
        if (!why || why->find("max_user_instances") == std::string::npos) return 2;
        // The clock and the stop still wake it.
        if (watch->wait(Clock::now() + 50ms) != Wake::Due) return 3;
        stop.request_stop();
        // Without a deadline only the stop can end this wait. It was requested beforehand, so the
        // wait has to notice a stop that is already there.
        return watch->wait(std::nullopt) == Wake::Stopped ? 0 : 4;
    });
    if (code == kCannot) GTEST_SKIP() << "no system call filter for the child";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qev::platform
