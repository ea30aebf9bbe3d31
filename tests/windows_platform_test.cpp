// What only Windows has to get right: command-line quoting, the job that
// holds a child's whole tree, the wide environment, and files that are
// replaced, locked and removed by Win32's rules.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support.hpp"
#include "windows_process.hpp"

namespace {

using qev::test::process_gone;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::platform::Child;
using qev::platform::Command;
using qev::platform::EnvError;
using qev::platform::Stdio;

Child start(std::vector<std::string> args, Stdio in = Stdio::Null) {
    auto child = Child::spawn({.program = "git", .args = std::move(args), .in = in});
    if (!child) throw std::system_error(child.error(), "starting fake git");
    return std::move(*child);
}

// "args" makes the fake git echo its arguments as CommandLineToArgvW split
// them, each followed by NUL; it exits 98 if the C runtime split them
// differently.
TEST(WindowsCommandLine, EveryArgumentArrivesVerbatim) {
    qev::test::FakeGitOnPath fake_git;
    const std::vector<std::string> awkward = {
        "",
        " ",
        "two words",
        "tab\there",
        "line\nbreak",
        "vertical\vtab",
        "\"",
        "\"\"",
        "say \"hi\"",
        "\\",
        "\\\\",
        "trailing\\",
        "trailing space\\",
        "two trailing\\\\",
        "C:\\Program Files\\",
        "\\\\server\\share\\dir name\\",
        "back\\\"quote",
        "back\\\\\"quote",
        "\\\"",
        "a\\b\\c",
        "%PATH%",
        "^&|<>()!",
        "'single'",
        "-C",
        "\xC3\xA9t\xC3\xA9",
        "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80 astral",
    };
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), awkward.begin(), awkward.end());
    auto finished = start(args).wait();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(finished->exit_code, 0) << finished->err;
    std::vector<std::string> echoed;
    for (std::size_t begin = 0, end; (end = finished->out.find('\0', begin)) != std::string::npos; begin = end + 1) {
        echoed.push_back(finished->out.substr(begin, end - begin));
    }
    EXPECT_EQ(echoed, args);
}

TEST(WindowsProgramLookup, IgnoresAGitInTheCurrentDirectory) {
    qev::test::TempDir planted;
    fs::copy_file(QEV_FAKE_GIT, planted / "git.exe");
    qev::test::TempDir empty;
    qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(empty.path()));
    const fs::path previous = fs::current_path();
    fs::current_path(planted.path());
    auto child = Child::spawn({.program = "git", .args = {"--version"}});
    fs::current_path(previous);
    EXPECT_FALSE(child) << "started the git.exe of the current directory";
}

TEST(WindowsProgramLookup, NeverRunsABatchFileThroughCmd) {
    qev::test::TempDir dir;
    qev::test::write_text(dir / "git.cmd", "@echo planted\r\n");
    qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(dir.path()));
    EXPECT_FALSE(Child::spawn({.program = "git", .args = {"--version"}}));
}

TEST(WindowsProgramLookup, FindsGitAlongThePathWithItsExtension) {
    qev::test::TempDir missing;
    qev::test::FakeGitOnPath fake_git;
    // An empty entry, a quoted one and one that does not exist come first.
    const std::string path = ";\"" + qev::platform::path_to_text(missing / "nowhere") + "\";" +
                             qev::platform::path_to_text(fake_git.dir());
    qev::test::ScopedEnv only("PATH", path);
    auto finished = start({"out", "found"}).wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->out, "found");
}

TEST(WindowsChild, PassesStandardInputAndKeepsBytesExact) {
    qev::test::FakeGitOnPath fake_git;
    const std::string text = "line one\nline two\r\n\x1A after a Ctrl-Z\n";
    auto finished = start({"cat-stdin", "err", "e\\n", "exit", "3"}, Stdio::Pipe).wait(text);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->out, text);
    EXPECT_EQ(finished->err, "e\n");
    EXPECT_EQ(finished->exit_code, 3);
}

TEST(WindowsChild, DrainsBothPipesWhileTheChildWrites) {
    qev::test::FakeGitOnPath fake_git;
    auto finished = start({"flood", "4000000"}).wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->out.size(), 4000000u);
    EXPECT_EQ(finished->err.size(), 4000000u);
}

// The fake git starts a helper that holds both output pipes and outlives
// it; ending the job must end the helper too, or the wait could not return.
TEST(WindowsChild, TerminateTreeEndsTheGrandchildAndReportsExitCodeOne) {
    qev::test::FakeGitOnPath fake_git;
    qev::test::TempDir dir;
    const fs::path pid_file = dir / "helper.pid";
    Child child = start({"helper", "600000", qev::platform::path_to_text(pid_file), "out", "before",
                         "sleep", "600000"});
    DWORD helper = 0;
    std::thread killer([&] {
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline && helper == 0; std::this_thread::sleep_for(10ms)) {
            std::ifstream(pid_file) >> helper;
        }
        child.terminate_tree();
    });
    auto finished = child.wait();
    killer.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 1);
    EXPECT_EQ(finished->out, "before");
    ASSERT_NE(helper, 0u) << "the helper never started";
    EXPECT_TRUE(process_gone(helper));
}

TEST(WindowsChild, DestroyingARunningChildEndsItsTree) {
    qev::test::FakeGitOnPath fake_git;
    qev::test::TempDir dir;
    const fs::path pid_file = dir / "helper.pid";
    DWORD helper = 0;
    {
        Child child = start({"helper", "600000", qev::platform::path_to_text(pid_file), "sleep", "600000"});
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline && helper == 0; std::this_thread::sleep_for(10ms)) {
            std::ifstream(pid_file) >> helper;
        }
    }
    ASSERT_NE(helper, 0u) << "the helper never started";
    EXPECT_TRUE(process_gone(helper));
}

TEST(WindowsEnvironment, TextRoundTripsThroughTheWideCalls) {
    const char* name = "QEV_WINDOWS_TEST_VARIABLE";
    qev::test::ScopedEnv cleared(name, std::nullopt);
    EXPECT_EQ(qev::platform::env_get(name), std::unexpected(EnvError::NotPresent));
    for (const std::string value : {"", "plain", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "a=b;c"}) {
        ASSERT_TRUE(qev::platform::env_set(name, value));
        EXPECT_EQ(qev::platform::env_get(name), value);
    }
    ASSERT_TRUE(qev::platform::env_unset(name));
    EXPECT_EQ(qev::platform::env_get(name), std::unexpected(EnvError::NotPresent));
    EXPECT_TRUE(qev::platform::env_unset(name)) << "removing an absent variable";
    EXPECT_FALSE(qev::platform::env_set(name, std::string("nul\0inside", 10)));
    EXPECT_FALSE(qev::platform::env_set("A=B", "x"));
}

TEST(WindowsEnvironment, AnUnpairedSurrogateIsNotUnicode) {
    const char* name = "QEV_WINDOWS_TEST_VARIABLE";
    qev::test::ScopedEnv cleared(name, std::nullopt);
    ASSERT_TRUE(SetEnvironmentVariableW(L"QEV_WINDOWS_TEST_VARIABLE", L"a\xD800z"));
    EXPECT_EQ(qev::platform::env_get(name), std::unexpected(EnvError::NotUnicode));
    // The same value written as an encoded surrogate.
    ASSERT_TRUE(qev::platform::env_set(name, "a\xED\xA0\x80z"));
    wchar_t stored[8] = {};
    EXPECT_EQ(GetEnvironmentVariableW(L"QEV_WINDOWS_TEST_VARIABLE", stored, 8), 3u);
    EXPECT_EQ(std::wstring(stored), L"a\xD800z");
    EXPECT_EQ(qev::platform::env_get(name), std::unexpected(EnvError::NotUnicode));
}

TEST(WindowsEnvironment, RefusesBytesThatAreNotUtf8) {
    const char* name = "QEV_WINDOWS_TEST_VARIABLE";
    qev::test::ScopedEnv value(name, "kept");
    for (const char* bytes : {"\xFF", "a\xC3", "\xC0\xAF", "\xF4\x90\x80\x80", "\xE0\x80\x80"}) {
        EXPECT_FALSE(qev::platform::env_set(name, bytes)) << bytes;
    }
    EXPECT_EQ(qev::platform::env_get(name), "kept");
}

TEST(WindowsEnvironment, AChildSeesWhatWasSet) {
    qev::test::FakeGitOnPath fake_git;
    qev::test::ScopedEnv code("FAKE_GIT_VERSION_EXIT", "7");
    auto finished = start({"--version"}).wait();
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->exit_code, 7);
}

TEST(WindowsPaths, UnpairedSurrogatesBecomeReplacementCharacters) {
    const std::wstring lone_high = L"C:\\a\xD83D" L"b";
    const std::wstring lone_low = L"\xDE00x";
    const std::wstring pair = L"\xD83D\xDE00";
    EXPECT_EQ(qev::platform::path_to_text(lone_high), "C:\\a\xEF\xBF\xBD" "b");
    EXPECT_EQ(qev::platform::path_to_text(lone_low), "\xEF\xBF\xBDx");
    EXPECT_EQ(qev::platform::path_to_text(pair), "\xF0\x9F\x98\x80");
    EXPECT_FALSE(qev::platform::path_is_unicode(lone_high));
    EXPECT_FALSE(qev::platform::path_is_unicode(lone_low));
    EXPECT_TRUE(qev::platform::path_is_unicode(pair));
    EXPECT_EQ(qev::platform::path_from_text("\xC3\xA9\\\xF0\x9F\x98\x80").native(), L"\xE9\\\xD83D\xDE00");
}

TEST(WindowsFiles, ReplaceOverwritesWholeAndLeavesNoTemporaryFile) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    ASSERT_TRUE(qev::platform::replace_file(file, "first, and longer"));
    ASSERT_TRUE(qev::platform::replace_file(file, "second"));
    EXPECT_EQ(qev::platform::read_file(file), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WindowsFiles, FailedReplaceLeavesTheOldFile) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    ASSERT_TRUE(qev::platform::replace_file(file, "old"));
    // A handle that shares no deletion keeps the file from being replaced.
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(qev::platform::replace_file(file, "new"));
    CloseHandle(holder);
    EXPECT_EQ(qev::platform::read_file(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(qev::platform::replace_file(dir / "missing" / "settings.json", "x"));
}

// The hidden attribute stays; a file marked read-only is never replaced.
TEST(WindowsFiles, ReplaceKeepsHiddenAndRefusesReadOnly) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    qev::test::write_text(file, "old");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN));
    ASSERT_TRUE(qev::platform::replace_file(file, "new"));
    EXPECT_EQ(qev::platform::read_file(file), "new");
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN);

    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    auto refused = qev::platform::replace_file(file, "newer");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::permission_denied);
    EXPECT_EQ(qev::platform::read_file(file), "new");
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A temporary file whose writer still has it open stays, however old; one
// that nobody has open is removed by the next replace.
TEST(WindowsFiles, ReplaceRemovesOnlyTemporaryFilesWithoutAWriter) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    const fs::path abandoned = dir / "settings.json.tmp-0123456789abcdef";
    const fs::path in_use = dir / "settings.json.tmp-fedcba9876543210";
    qev::test::write_text(abandoned, "{}");
    qev::test::write_text(in_use, "{}");
    HANDLE writer = CreateFileW(in_use.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(qev::platform::replace_file(file, "new"));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(in_use));
    CloseHandle(writer);
}

TEST(WindowsFiles, RemoveTreeClearsReadOnlyEntries) {
    auto made = qev::platform::make_temp_dir("qev-windows-test-");
    ASSERT_TRUE(made);
    const fs::path objects = *made / ".git" / "objects" / "ab";
    fs::create_directories(objects);
    qev::test::write_text(objects / "cdef", "blob");
    ASSERT_TRUE(SetFileAttributesW((objects / "cdef").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(SetFileAttributesW(objects.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(qev::platform::remove_tree(*made));
    EXPECT_FALSE(fs::exists(*made));
    EXPECT_FALSE(qev::platform::remove_tree(*made)) << "an absent tree is already removed";
}

TEST(WindowsFiles, ReadFileRefusesADirectory) {
    qev::test::TempDir dir;
    EXPECT_FALSE(qev::platform::read_file(dir.path()));
    EXPECT_FALSE(qev::platform::read_file(dir / "missing"));
}

// LockFileEx locks belong to a handle, so a second lock in the same process
// waits as another process's would.
TEST(WindowsFiles, LockExcludesASecondHolderUntilReleased) {
    qev::test::TempDir dir;
    const fs::path lock_file = dir / "lock";
    std::atomic<bool> second_held = false;
    std::optional<qev::platform::FileLock> first(*qev::platform::FileLock::acquire(lock_file, std::chrono::seconds(2)));
    std::thread second([&] {
        auto lock = qev::platform::FileLock::acquire(lock_file, std::chrono::seconds(60));
        second_held = lock.has_value();
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second_held) << "the second lock was granted while the first was held";
    first.reset();
    second.join();
    EXPECT_TRUE(second_held);
}

}  // namespace
