/*
 * Tests the POSIX side of the platform layer against the real system: environment variables, the
 * text of paths, whole-file reads and replacements, tree removal and file locks. Most file tests
 * work in a TempDir of their own and check both the result and that nothing else was left or
 * touched. The lock tests need a second process, so Holder forks a child that keeps a lock until
 * it is killed. Questions that need a restricted process go through in_child, so that the
 * restriction ends with the child and only an exit code comes back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/platform.hpp"
#include "support.hpp"

namespace qev::platform {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// ---- Environment -----------------------------------------------------------------

TEST(Env, ReadsSetsAndRemoves) {
    {
        ScopedEnv set("QEV_TEST_VARIABLE", "caf\xC3\xA9");
        EXPECT_EQ(env_get("QEV_TEST_VARIABLE"), "caf\xC3\xA9");
    }
    // The scope's end must have taken the variable away again. This also relies on the variable
    // not being set in the environment the tests are started from.
    EXPECT_EQ(env_get("QEV_TEST_VARIABLE"), std::unexpected(EnvError::NotPresent));
    {
        // Set but empty is a value, not an absence, so the answer is an empty string and not
        // NotPresent.
        ScopedEnv set("QEV_TEST_VARIABLE", "");
        EXPECT_EQ(env_get("QEV_TEST_VARIABLE"), "");
    }
    {
        // 0xC3 opens a two-byte UTF-8 sequence, but the parenthesis after it is no continuation
        // byte, so the value is present yet not valid text.
        ScopedEnv set("QEV_TEST_VARIABLE", "\xC3(");
        EXPECT_EQ(env_get("QEV_TEST_VARIABLE"), std::unexpected(EnvError::NotUnicode));
    }
}

TEST(Env, RefusesAValueWithNul) {
    // The length of 3 is given because a view made from the bare literal would end at the NUL and
    // hold just "a".
    EXPECT_FALSE(env_set("QEV_TEST_VARIABLE", std::string_view("a\0b", 3)).has_value());
    // A refused value must leave nothing behind, not even the "a" before the NUL, which is all a C
    // string would have carried.
    EXPECT_EQ(env_get("QEV_TEST_VARIABLE"), std::unexpected(EnvError::NotPresent));
}

// ---- Paths -------------------------------------------------------------------------

TEST(Paths, TextIsLossyOnlyForInvalidUnicode) {
    fs::path valid = path_from_text("/tmp/caf\xC3\xA9");
    EXPECT_TRUE(path_is_unicode(valid));
    EXPECT_EQ(path_to_text(valid), "/tmp/caf\xC3\xA9");
    // The byte 0xFF occurs nowhere in valid UTF-8. In the text it becomes U+FFFD, the three bytes
    // EF BF BD, while the characters around it stay.
    fs::path invalid("/tmp/a\xFFz");
    EXPECT_FALSE(path_is_unicode(invalid));
    EXPECT_EQ(path_to_text(invalid), "/tmp/a\xEF\xBF\xBDz");
}

// ---- Files -------------------------------------------------------------------------

std::size_t entries_in(const fs::path& dir) {
    // Counts direct entries only, dot files included, so a temporary file left behind with a
    // hidden name shows up in the count.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, ReadFileRefusesWhatIsNotARegularFile) {
    TempDir temp;
    EXPECT_EQ(read_file(temp / "missing").error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(temp.path()).error(), std::errc::is_a_directory);
    // A FIFO would block a plain open until a writer came.
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(read_file(temp / "fifo").has_value());
    write_text(temp / "file", std::string("a\0b", 3));
    EXPECT_EQ(read_file(temp / "file"), std::string("a\0b", 3));
}

TEST(Files, ReplaceFileCreatesAndReplacesLeavingNothingElse) {
    TempDir temp;
    fs::path file = temp / "f.json";
    ASSERT_TRUE(replace_file(file, "first").has_value());
    EXPECT_EQ(read_text(file), "first");
    // The mode is changed between the two replacements, so the second one has to carry over the
    // mode of the file it replaces.
    fs::permissions(file, fs::perms(0640));
    // One mebibyte (1 << 20 = 1,048,576 bytes), long enough that a write cut short would show in
    // the comparison.
    std::string big(1 << 20, 'x');
    ASSERT_TRUE(replace_file(file, big).has_value());
    EXPECT_EQ(read_text(file), big);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(entries_in(temp.path()), 1u);
}

// A temporary file is abandoned when no writer holds its lock, whatever its
// age: a stalled writer's old file stays, a killed writer's new one goes.
TEST(Files, ReplaceFileRemovesOnlyTemporaryFilesWithoutAWriter) {
    TempDir temp;
    auto file = temp / "settings.json";
    // Every entry gets the same old time, so age cannot explain why one goes and another stays.
    const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Entry {
        const char* name;
        bool locked;
        bool kept;
    };
    const Entry entries[] = {
        {".settings.json.tmp-123-4-567", false, false},  // a killed writer's
        {".settings.json.tmp-124-0-1", true, true},      // a stalled writer's
        {".other.json.tmp-123-4-567", false, true},      // another file's
        {"settings.json.tmp-123", false, true},
    };
    std::vector<int> writers;
    for (const auto& entry : entries) {
        write_text(temp / entry.name, "{}");
        fs::last_write_time(temp / entry.name, hours_ago);
        if (!entry.locked) continue;
        int fd = ::open((temp / entry.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // flock belongs to the open file description, so this lock stands in the way of any other
        // open of the file, even one made by this same process.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        writers.push_back(fd);
    }
    ASSERT_TRUE(replace_file(file, "new").has_value());
    EXPECT_EQ(read_text(file), "new");
    for (const auto& entry : entries) EXPECT_EQ(fs::exists(temp / entry.name), entry.kept) << entry.name;
    // Closing gives up the locks, so it has to wait until the replacement and the checks are done.
    for (int fd : writers) ::close(fd);
}

TEST(Files, ReplaceFileFailsCleanlyWithoutADirectory) {
    TempDir temp;
    write_text(temp / "file", "x");
    EXPECT_EQ(replace_file(temp / "missing/f", "x").error(), std::errc::no_such_file_or_directory);
    // Here the parent exists but is a regular file, which is a different error from a parent that
    // is missing.
    EXPECT_EQ(replace_file(temp / "file/f", "x").error(), std::errc::not_a_directory);
    EXPECT_EQ(entries_in(temp.path()), 1u);
}

TEST(Files, RenameNoReplaceKeepsAnExistingTarget) {
    TempDir temp;
    write_text(temp / "from", "from");
    write_text(temp / "to", "to");
    // A plain POSIX rename would silently replace the target, so the refusal and the unchanged
    // text are both checked.
    EXPECT_EQ(rename_no_replace(temp / "from", temp / "to").error(), std::errc::file_exists);
    EXPECT_EQ(read_text(temp / "to"), "to");
    ASSERT_TRUE(rename_no_replace(temp / "from", temp / "new").has_value());
    EXPECT_EQ(read_text(temp / "new"), "from");
    EXPECT_FALSE(fs::exists(temp / "from"));
}

TEST(Files, MakeTempDirGivesFreshDirectories) {
    auto first = make_temp_dir("qev-files-");
    auto second = make_temp_dir("qev-files-");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(first->filename().string().starts_with("qev-files-"));
    EXPECT_TRUE(fs::is_directory(*first));
    // remove_tree gives back an error that tests false on success, so EXPECT_FALSE here means that
    // the removal worked.
    EXPECT_FALSE(remove_tree(*first));
    EXPECT_FALSE(remove_tree(*second));
    EXPECT_FALSE(fs::exists(*first));
}

TEST(Files, RemoveTreeRemovesReadOnlyEntriesAndStopsAtLinks) {
    TempDir outside;
    write_text(outside / "precious", "kept");
    TempDir temp;
    fs::path tree = temp / "tree";
    fs::create_directories(tree / "a/b");
    write_text(tree / "a/b/file", "x");
    write_text(tree / "top", "x");
    fs::create_directory_symlink(outside.path(), tree / "a/link_to_outside");
    fs::create_symlink(outside / "precious", tree / "file_link");
    // Modes are taken away from the inside out: once "a" is 0000, an ordinary user can no longer
    // reach what lies below it. The 0500 on "a/b" forbids unlinking its file, and the 0000 on "a"
    // forbids even listing it, so removal has to restore access on its way down. Root is not held
    // back by these modes.
    fs::permissions(tree / "a/b/file", fs::perms(0400));
    fs::permissions(tree / "a/b", fs::perms(0500));
    fs::permissions(tree / "a", fs::perms(0000));
    EXPECT_FALSE(remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(read_text(outside / "precious"), "kept");
    EXPECT_FALSE(remove_tree(tree)) << "a missing tree is already removed";
}

TEST(Files, FileLockIsExclusiveAcrossDescriptors) {
    TempDir temp;
    auto held = FileLock::acquire(temp / "lock", std::chrono::seconds(2));
    ASSERT_TRUE(held.has_value());
    // A second open description of the same file cannot take it meanwhile.
    int fd = ::open((temp / "lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // A second taker gives up once its wait is over.
    EXPECT_EQ(FileLock::acquire(temp / "lock", std::chrono::milliseconds(50)).error(), std::errc::timed_out);
    { FileLock released = std::move(*held); }
    // The same descriptor that was refused above now gets the lock, since the moved-to lock was
    // destroyed at the end of its block.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    EXPECT_FALSE(FileLock::acquire(temp / "missing/lock", std::chrono::seconds(2)).has_value());
}

// A child that holds the lock until it is killed.
class Holder {
public:
    // Returns only once the child has said whether it got the lock, so holds() is settled and no
    // test has to sleep. If the pipe or the fork fails, holds_ stays false.
    explicit Holder(const fs::path& lock) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // The lock lives in this variable while the child pauses. SIGKILL runs no destructors,
            // so it is the kernel that releases it, as after a real crash.
            auto held = FileLock::try_acquire(lock, std::to_string(::getpid()));
            char done = held ? 'y' : 'n';
            (void)!::write(ready[1], &done, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        // The parent has closed its own write end by now, so a child that dies before answering
        // gives end of file here instead of a read that never returns.
        holds_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
        ::close(ready[0]);
    }
    // Covers a test that leaves early through a failed ASSERT, which would otherwise leave the
    // child paused for good.
    ~Holder() { end(); }
    bool holds() const { return holds_; }
    pid_t pid() const { return pid_; }
    // Whether the child was there to end, and was reaped.
    bool end() {
        // Must come before the kill: a pid of -1 would send the signal to every process this user
        // may signal.
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        // Waiting does more than reap: once the child is gone its descriptors are closed, so the
        // lock is free when end() returns.
        bool reaped = ::waitpid(pid_, nullptr, 0) == pid_;
        // Makes a second call, such as the destructor's, do nothing rather than signal a number
        // the system may have given to another process.
        pid_ = -1;
        return reaped;
    }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
};

TEST(Files, TryAcquireTellsTheHolderAndIsFreedWhenItDies) {
    TempDir temp;
    fs::path lock = temp / "lock";
    // Longer than any pid, so a taker that wrote without truncating would leave a tail of this
    // text after its own.
    write_text(lock, "a much longer text left by someone before");
    Holder holder(lock);
    ASSERT_TRUE(holder.holds());

    auto refused = FileLock::try_acquire(lock, "mine");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::errc::resource_unavailable_try_again);
    // The lock is advisory, so the file can be read while it is held. The refused taker's "mine"
    // must not have reached it.
    EXPECT_EQ(read_file(lock), std::to_string(holder.pid())) << "the holder's text, whole, and only it";

    ASSERT_TRUE(holder.end());
    auto taken = FileLock::try_acquire(lock, std::to_string(current_process_id()));
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(read_file(lock), std::to_string(::getpid()));
    // A second open of the same file in this process is another taker too.
    EXPECT_EQ(FileLock::try_acquire(lock, "again").error(), std::errc::resource_unavailable_try_again);
    { FileLock released = std::move(*taken); }
    // The lock taken here is a temporary and is released at the end of the statement.
    EXPECT_TRUE(FileLock::try_acquire(lock, "again").has_value());
}

TEST(Files, TryAcquireCreatesTheFileButNeverThroughALink) {
    TempDir temp;
    {
        auto held = FileLock::try_acquire(temp / "fresh", "42");
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(read_file(temp / "fresh"), "42");
        EXPECT_EQ(fs::status(temp / "fresh").permissions() & fs::perms::others_write, fs::perms::none);
    }
    write_text(temp / "precious", "kept");
    fs::create_symlink(temp / "precious", temp / "link");
    EXPECT_FALSE(FileLock::try_acquire(temp / "link", "42").has_value());
    // The link's target was neither truncated nor overwritten, so the refusal came before any
    // write.
    EXPECT_EQ(read_text(temp / "precious"), "kept");
    EXPECT_FALSE(FileLock::try_acquire(temp / "missing" / "lock", "42").has_value());
}

// Runs `body` in a forked child and gives its exit code, or -1 when the
// child did not exit.
int in_child(const std::function<int()>& body) {
    pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise happen twice. A failed EXPECT inside the body would not reach the
    // parent's results, so bodies answer by exit code.
    if (child == 0) ::_exit(body());
    int status = 0;
    // A child ended by a signal has no exit code and gives -1, which none of the callers expect.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The answer of is_held in a child, as an exit code: 0 held, 1 free, 2 an
// error, 3 the child's set-up failed.
int is_held_in_child(const fs::path& lock, const std::function<bool()>& setup) {
    return in_child([&] {
        // The set-up runs after the fork, so what it blocks or mounts never affects the test
        // process.
        if (!setup()) return 3;
        auto held = FileLock::is_held(lock);
        return !held ? 2 : *held ? 0 : 1;
    });
}

// A process that is about to take the lock must not be turned away because
// someone asked who holds it: the answer comes from the kernel's list of
// locks, with no flock at all (one that fails proves it), and a reader's
// shared lock is no holder.
TEST(Files, IsHeldAsksTheKernelWithoutTakingTheLock) {
    TempDir temp;
    const fs::path lock = temp / "lock";
    EXPECT_EQ(FileLock::is_held(lock), false);
    EXPECT_FALSE(fs::exists(lock)) << "asking made the file";
    write_text(lock, "4242");
    EXPECT_EQ(FileLock::is_held(lock), false);
    // With flock made to fail, an answer that relied on it would come back as 2, an error, instead
    // of 1 or 0.
    const auto no_flock = [] { return test::fail_system_call(SYS_flock, EPERM); };
    EXPECT_EQ(is_held_in_child(lock, no_flock), 1) << "0 held, 2 an error, 3 no filter";
    {
        int reader = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
        EXPECT_EQ(FileLock::is_held(lock), false);
        ::close(reader);
    }

    Holder holder(lock);
    ASSERT_TRUE(holder.holds());
    EXPECT_EQ(FileLock::is_held(lock), true);
    EXPECT_EQ(is_held_in_child(lock, no_flock), 0) << "1 free, 2 an error, 3 no filter";
    holder.end();
    EXPECT_EQ(FileLock::is_held(lock), false);
    {
        auto mine = FileLock::try_acquire(lock, "1");
        ASSERT_TRUE(mine.has_value());
        EXPECT_EQ(FileLock::is_held(lock), true) << "a holder in this very process";
    }
    EXPECT_EQ(FileLock::is_held(lock), false);
}

// Without /proc (a sandbox, a container that mounts none) the shared lock
// answers instead.
TEST(Files, IsHeldWithoutProcTakesASharedLockForAnInstant) {
    TempDir temp;
    const fs::path lock = temp / "lock";
    write_text(lock, "");
    // The mounts are made private first, so that covering /proc does not spread to the system
    // outside. The empty tmpfs then hides the kernel's list of locks.
    const auto no_proc = [] {
        return test::enter_user_namespace(CLONE_NEWNS) &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
    };
    int free = is_held_in_child(lock, no_proc);
    // A set-up that fails says nothing about is_held, since many systems forbid user namespaces,
    // so the test is skipped.
    if (free == 3) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(free, 1);
    Holder holder(lock);
    ASSERT_TRUE(holder.holds());
    // The holder lives outside the child's namespace, but a flock is tied to the file itself, so
    // the child's attempt still meets it.
    EXPECT_EQ(is_held_in_child(lock, no_proc), 0);
    holder.end();
    EXPECT_EQ(is_held_in_child(lock, no_proc), 1);
    EXPECT_TRUE(FileLock::try_acquire(lock, "1").has_value()) << "the instant's lock outlived the question";
    // Here the answer does take a lock, unlike where /proc lists them.
    EXPECT_EQ(is_held_in_child(lock, [&] { return no_proc() && test::fail_system_call(SYS_flock, EPERM); }), 2);
}

}  // namespace
}  // namespace qev::platform
