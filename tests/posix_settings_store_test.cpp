// What the settings store does with the POSIX file system's own cases: read
// errors that are not the file's fault, links, modes and owners, and a lock
// whose holder is stopped.
#include "common/settings_store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "common/sync.hpp"
#include "support.hpp"
#include "sync_records.hpp"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::with;
using test::write_text;

constexpr const char* good_file = "{\n  \"theme\": \"dark\",\n  \"n\": 1e400\n}";

class PosixSettings : public testing::Test {
protected:
    fs::path file() const { return home_ / "settings.json"; }
    std::vector<std::string> entries(const fs::path& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp_;
    fs::path home_ = temp_ / "home";
    ScopedEnv env_{"QEV_HOME", home_.string()};
    void SetUp() override { fs::create_directory(home_); }
};

// Runs body in a child process and gives its exit status; the child ends
// with _exit, so nothing of the test program runs twice.
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Read errors ---------------------------------------------------------------

// The sanitizers' runtime probes memory through a pipe of its own; with no
// descriptor left it reports faults that are not there.
#ifdef __SANITIZE_ADDRESS__
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

struct ReadErrorCase {
    const char* name;
    // Run in the child before the save; false when the case cannot be set up.
    std::function<bool(const fs::path& file)> prepare;
    std::errc expected;
    friend void PrintTo(const ReadErrorCase& c, std::ostream* out) { *out << c.name; }
};

class SettingsReadErrors : public PosixSettings, public testing::WithParamInterface<ReadErrorCase> {};

// The save returns the error and leaves the file byte-identical, with no
// aside file: a file that could not be read was never judged.
TEST_P(SettingsReadErrors, LeaveTheFileUntouched) {
    write_text(file(), good_file);
    ::chmod(file().c_str(), 0600);
    ::chmod(home_.c_str(), 0755);
    ::chmod(temp_.path().c_str(), 0755);
    const ReadErrorCase& c = GetParam();
    int status = in_child([&] {
        if (!c.prepare(file())) return 2;
        auto saved = save_sync_settings(with(SyncState::Enabled));
        if (saved) return 3;
        return saved.error() == c.expected ? 0 : 4;
    });
    if (status == 2) GTEST_SKIP() << "cannot be set up here";
    EXPECT_EQ(status, 0) << "2: not set up, 3: saved, 4: another error";
    EXPECT_EQ(read_text(file()), good_file);
    EXPECT_EQ(entries(home_), std::vector<std::string>{"settings.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadErrors,
    testing::Values(
        ReadErrorCase{"descriptors_exhausted",
                      [](const fs::path&) {
                          if (sanitized) return false;
                          rlimit limit{64, 64};
                          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
                          // Not dup(0): standard input may be closed under CI.
                          while (::open("/dev/null", O_RDONLY) >= 0) {}
                          return errno == EMFILE;
                      },
                      std::errc::too_many_files_open},
        // A failing disk, or a network file system that lost its server.
        ReadErrorCase{"input_output_error",
                      [](const fs::path&) { return test::fail_system_call(SYS_read, EIO); },
                      std::errc::io_error},
        // A root-owned 0600 file, as a run under sudo leaves it, in a home
        // directory its user owns; as root, the child hands the directory
        // to another user and becomes that user.
        ReadErrorCase{"not_readable_by_the_user",
                      [](const fs::path& file) {
                          if (::geteuid() != 0) return ::chmod(file.c_str(), 0) == 0;
                          return ::chown(file.parent_path().c_str(), 65534, 65534) == 0 && ::setgid(65534) == 0 &&
                                 ::setuid(65534) == 0;
                      },
                      std::errc::permission_denied}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- Other writers ---------------------------------------------------------------

// Another program saving in place, paused halfway (a large file, a busy
// disk): saves meanwhile fail and leave it, and nothing is moved aside, so
// the rest of its save lands in settings.json.
TEST_F(PosixSettings, InPlaceWriterPausedHalfwayKeepsItsFile) {
    const std::string whole = R"({"theme": "light", "sync": {"recovered_aborts": 2}})";
    int halfway[2];
    ASSERT_EQ(::pipe(halfway), 0);
    pid_t writer = ::fork();
    if (writer == 0) {
        int fd = ::open(file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, whole.data(), whole.size() / 2) < 0) ::_exit(1);
        (void)::write(halfway[1], "x", 1);
        ::usleep(500'000);
        if (::write(fd, whole.data() + whole.size() / 2, whole.size() - whole.size() / 2) < 0) ::_exit(1);
        ::_exit(0);
    }
    ::close(halfway[1]);
    char byte = 0;
    ASSERT_EQ(::read(halfway[0], &byte, 1), 1);
    ::close(halfway[0]);
    EXPECT_FALSE(save_sync_settings(with(SyncState::Enabled)).has_value());
    record_recovered_abort();
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text(file()), whole);
    EXPECT_EQ(entries(home_), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

// A holder of the lock stopped just before its rename, past the bound that
// others wait: they record meanwhile, and when it wakes it makes its
// change again to their file rather than rename its old copy over it.
TEST_F(PosixSettings, StoppedHolderThatWakesKeepsOthersRecordings) {
    write_text(file(), "{}");
    pid_t holder = ::fork();
    if (holder == 0) {
        test_hooks::before_rename = [] { ::raise(SIGSTOP); };
        record_recovered_abort();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
    ASSERT_TRUE(WIFSTOPPED(status));
    constexpr std::uint32_t meanwhile = 2;
    for (std::uint32_t i = 0; i < meanwhile; ++i) record_recovered_abort();
    ::kill(holder, SIGCONT);
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(load_sync_settings().recovered_aborts, meanwhile + 1);
}

// Out of memory while reading a large file: no exception leaves the store
// or the recording.
TEST_F(PosixSettings, OutOfMemoryThrowsNothing) {
    if (sanitized) GTEST_SKIP() << "the sanitizers reserve the address space up front";
    write_text(file(), "{}");
    fs::resize_file(file(), 48 * 1024 * 1024);
    int status = in_child([&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages == 0) return 2;
        limit.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + 16 * 1024 * 1024;
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        try {
            if (load_sync_settings() != SyncSettings{}) return 3;
            auto saved = save_sync_settings(with(SyncState::Enabled));
            if (saved || saved.error() != std::errc::not_enough_memory) return 4;
            record_recovered_abort();
        } catch (...) {
            return 5;
        }
        return 0;
    });
    if (status == 2) GTEST_SKIP() << "cannot be set up here";
    EXPECT_EQ(status, 0) << "3: a record, 4: another outcome, 5: thrown";
    EXPECT_EQ(fs::file_size(file()), 48u * 1024 * 1024);
}

// ---- Links -----------------------------------------------------------------------

// A settings.json kept in a dotfiles folder: the file the link names is
// rewritten, with its temporary file beside it, and the link stays.
TEST_F(PosixSettings, LinkedFileIsRewrittenWhereItLives) {
    const fs::path dotfiles = temp_ / "dotfiles";
    fs::create_directory(dotfiles);
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case& c : {Case{"ordinary", true}, Case{"dangling", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        fs::remove(dotfiles / "settings.json");
        if (c.target_exists) write_text(dotfiles / "settings.json", "{\"theme\": \"dark\"}");
        fs::create_symlink("../dotfiles/settings.json", file());
        ASSERT_TRUE(save_sync_settings(with(SyncState::Declined)).has_value());
        EXPECT_TRUE(fs::is_symlink(file()));
        EXPECT_EQ(fs::read_symlink(file()), "../dotfiles/settings.json");
        EXPECT_EQ(load_sync_settings().state, SyncState::Declined);
        EXPECT_EQ(read_text(dotfiles / "settings.json").find("\"theme\"") != std::string::npos, c.target_exists);
        EXPECT_EQ(entries(dotfiles), std::vector<std::string>{"settings.json"});
    }
}

// ---- Mode, owner and read-only ---------------------------------------------------

TEST_F(PosixSettings, KeepsModeAndOwner) {
    write_text(file(), "{}");
    ASSERT_EQ(::chmod(file().c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(save_sync_settings(with(SyncState::Enabled)).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
}

// No write bit at all: the user marked it read-only, so it is never
// replaced, also not when it is unreadable, and the recording drops the error.
TEST_F(PosixSettings, ReadOnlyFileIsNeverReplaced) {
    for (const char* content : {"{\"a\": 1}", "not json"}) {
        SCOPED_TRACE(content);
        fs::remove(file());
        write_text(file(), content);
        // Old enough to be judged, were it writable.
        fs::last_write_time(file(), fs::last_write_time(file()) - std::chrono::seconds(10));
        test_hooks::pause_before_second_look = [] {};
        ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
        auto saved = save_sync_settings(with(SyncState::Enabled));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), std::errc::permission_denied);
        record_recovered_abort();
        EXPECT_EQ(read_text(file()), content);
        EXPECT_EQ(entries(home_), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
    }
}

// ---- The lock --------------------------------------------------------------------

// A holder of the lock that is stopped keeps it forever; the recording waits
// a bounded time and goes on without it.
TEST_F(PosixSettings, RecordingGoesOnPastAStoppedLockHolder) {
    write_text(file(), "{}");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    fs::path lock = file();
    lock += ".lock";
    pid_t holder = ::fork();
    if (holder == 0) {
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
        (void)::write(ready[1], "x", 1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    // The holder lets go only when it is killed, after the call: the call
    // returning at all shows it did not wait for the holder.
    record_recovered_abort();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
}

// Whether anyone holds the lock on path now: a flock of a fresh open file
// conflicts with every other, this process's own included.
bool lock_held(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

fs::path lock_of(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    return lock;
}

// After one run under sudo the lock file belongs to root; a user who may
// only read it still takes the lock, since flock needs no write access.
TEST_F(PosixSettings, LockFileTheUserMayOnlyReadIsLocked) {
    write_text(file(), "{}");
    write_text(lock_of(file()), "");
    ::chmod(lock_of(file()).c_str(), 0444);
    ::chmod(temp_.path().c_str(), 0755);
    int status = in_child([&] {
        // As root, the home goes to another user, who becomes the child.
        if (::geteuid() == 0 && (::chown(home_.c_str(), 65534, 65534) != 0 ||
                                 ::chown(file().c_str(), 65534, 65534) != 0 || ::setgid(65534) != 0 ||
                                 ::setuid(65534) != 0)) {
            return 2;
        }
        bool held = false;
        auto updated = update_sync_settings([&](SyncSettings& record) {
            held = lock_held(lock_of(file()));
            ++record.recovered_aborts;
        });
        if (!updated) return 3;
        return held ? 0 : 4;
    });
    if (status == 2) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(status, 0) << "3: not saved, 4: not locked";
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
}

// A symbolic link planted in the lock file's place never makes the update
// create or lock the file it names; the update goes on without the lock.
TEST_F(PosixSettings, PlantedLinkAsTheLockFileIsNotFollowed) {
    const fs::path elsewhere = temp_ / "elsewhere";
    for (bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "link to an existing file" : "dangling link");
        fs::remove(elsewhere);
        fs::remove(lock_of(file()));
        if (target_exists) write_text(elsewhere, "");
        fs::create_symlink(elsewhere, lock_of(file()));
        bool held = true;
        auto updated = update_sync_settings([&](SyncSettings& record) {
            held = target_exists && lock_held(elsewhere);
            ++record.recovered_aborts;
        });
        ASSERT_TRUE(updated.has_value()) << updated.error().message();
        EXPECT_FALSE(held) << "the file the link names was locked";
        EXPECT_EQ(fs::exists(elsewhere), target_exists) << "the file the link names was created";
        EXPECT_TRUE(fs::is_symlink(lock_of(file())));
    }
    EXPECT_EQ(load_sync_settings().recovered_aborts, 2u);
}

// A fork while a recording holds its turn and the lock (another thread of a
// host starting a helper without exec): the child must hold neither, so the
// parent's next recordings take the lock at once, and the child's own
// recordings do not wait for a thread that does not exist in it.
TEST_F(PosixSettings, ForkDuringARecordingLeavesLockAndQueueWithTheParent) {
    constexpr int each = 20;
    int go[2], started[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(started), 0);
    std::promise<void> inside, forked;
    std::jthread recording([&] {
        (void)update_sync_settings([&](SyncSettings& record) {
            ++record.recovered_aborts;
            inside.set_value();
            forked.get_future().wait();
        });
    });
    inside.get_future().wait();
    pid_t child = ::fork();
    if (child == 0) {
        // fork has returned here, so whatever it does in a child is done.
        if (::write(started[1], "x", 1) != 1) ::_exit(1);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) ::_exit(1);
        for (int i = 0; i < each; ++i) record_recovered_abort();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    forked.set_value();
    recording.join();
    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);

    // The child is alive and waits; the lock must be free all the same.
    EXPECT_FALSE(lock_held(lock_of(file()))) << "the child holds the parent's lock";
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    for (int i = 0; i < each; ++i) record_recovered_abort();
    // Each of the child's recordings would wait 2 s for the vanished turn;
    // done long before that adds up, it did not.
    int status = -1;
    for (int tick = 0; tick < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(status)) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "the child's recordings waited for a turn that never came";
    }
    for (int fd : {go[0], go[1], started[0], started[1]}) ::close(fd);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(load_sync_settings().recovered_aborts, 1u + 2 * each);
}

}  // namespace
}  // namespace qev
