// What only Windows has to get right: command-line quoting, the job that
// holds a child's whole tree, the wide environment, and files that are
// replaced, locked and removed by Win32's rules.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"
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

// 64 KiB blocks freed while `quarantine` is on are kept, with a copy of
// what they held then, so that the test can see whether anything wrote into
// one after it was freed: a read left under way into an output buffer. The
// hold, until `writer` has exited, lets such a read take the child's late
// output.
constexpr std::size_t output_buffer_size = 64 * 1024;
bool quarantine = false;
HANDLE writer = nullptr;
void* quarantined[4];
char when_freed[4][output_buffer_size];
std::size_t quarantined_count = 0;

}  // namespace

void operator delete(void* block, std::size_t size) noexcept {
    if (quarantine && size == output_buffer_size && quarantined_count < std::size(quarantined)) {
        std::memcpy(when_freed[quarantined_count], block, size);
        quarantined[quarantined_count++] = block;
        WaitForSingleObject(writer, 30'000);
        return;
    }
    ::operator delete(block);
}

namespace {

// The process this one started from `program`.
HANDLE started_child(const wchar_t* program) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
    HANDLE found = nullptr;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, program) == 0) {
            found = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}

// A wait that fails leaves a read under way on each output pipe; each must
// be over before its buffer is freed, or the child's later output lands in
// freed memory.
TEST(WindowsChild, AFailedWaitEndsItsReadsBeforeTheirBuffersGo) {
    qev::test::FakeGitOnPath fake_git;
    Child child = start({"sleep", "300", "out", "written-late", "err", "written-late"});
    writer = started_child(L"git.exe");
    ASSERT_NE(writer, nullptr);
    auto* const real_wait = qev::platform::win32::wait_for_handles;
    qev::platform::win32::wait_for_handles = [](DWORD, const HANDLE*, BOOL, DWORD) -> DWORD {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    };
    quarantine = true;
    auto finished = child.wait();
    quarantine = false;
    qev::platform::win32::wait_for_handles = real_wait;
    EXPECT_FALSE(finished);
    EXPECT_EQ(WaitForSingleObject(writer, 30'000), WAIT_OBJECT_0) << "the child never ended";
    CloseHandle(writer);
    EXPECT_EQ(quarantined_count, 2u) << "the wait freed other buffers than its two";
    for (std::size_t i = 0; i < quarantined_count; ++i) {
        EXPECT_EQ(std::memcmp(quarantined[i], when_freed[i], output_buffer_size), 0)
            << "a read wrote into a freed buffer";
        ::operator delete(quarantined[i]);
    }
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

TEST(WindowsEnvironment, DefaultsAndOverridesMakeTheBlockSortedAsWindowsExpects) {
    using namespace std::string_literals;
    using Defaults = std::vector<std::pair<std::wstring, std::wstring>>;
    using Overrides = std::vector<std::pair<std::wstring, std::optional<std::wstring>>>;
    struct Case {
        const char* what;
        std::vector<std::wstring> entries;
        Defaults defaults;
        std::optional<std::wstring> block;
        Overrides overrides{};
    };
    const Defaults prompt{{L"GIT_TERMINAL_PROMPT", L"0"}};
    const Case cases[] = {
        {"added in its place", {L"=C:=C:\\w", L"A=1", L"PATH=x", L"Z=2"}, prompt,
         L"=C:=C:\\w\0A=1\0GIT_TERMINAL_PROMPT=0\0PATH=x\0Z=2\0\0"s},
        {"names sorted without regard to case", {L"b=1", L"a=2", L"C=3"}, {{L"B0", L"x"}},
         L"a=2\0b=1\0B0=x\0C=3\0\0"s},
        {"an underscore after the letters, as upper case", {L"GIT_Z=1", L"GITA=1"}, {{L"GIT_", L"x"}},
         L"GITA=1\0GIT_=x\0GIT_Z=1\0\0"s},
        {"the caller's value kept", {L"GIT_TERMINAL_PROMPT=1"}, prompt, std::nullopt},
        {"the caller's spelling kept", {L"git_terminal_prompt="}, prompt, std::nullopt},
        {"a value holding '=' is not a name", {L"X=GIT_TERMINAL_PROMPT=1"}, prompt,
         L"GIT_TERMINAL_PROMPT=0\0X=GIT_TERMINAL_PROMPT=1\0\0"s},
        {"an empty environment", {}, prompt, L"GIT_TERMINAL_PROMPT=0\0\0"s},
        {"an override replaces the caller's value under any spelling", {L"A=1", L"Git_AskPass=x.exe"}, {},
         L"A=1\0GIT_ASKPASS=\0\0"s, {{L"GIT_ASKPASS", L""}}},
        {"an override without a value removes the variable", {L"A=1", L"ssh_askpass=x.exe", L"Z=2"}, {},
         L"A=1\0Z=2\0\0"s, {{L"SSH_ASKPASS", std::nullopt}}},
        {"removing what is not there still makes a block", {L"A=1"}, {}, L"A=1\0\0"s,
         {{L"SSH_ASKPASS", std::nullopt}}},
        {"an override wins over a default of the same name", {}, prompt, L"GIT_TERMINAL_PROMPT=1\0\0"s,
         {{L"GIT_TERMINAL_PROMPT", L"1"}}},
        {"an override wins over the caller's value that a default keeps", {L"GIT_TERMINAL_PROMPT=1"}, prompt,
         L"GIT_TERMINAL_PROMPT=0\0\0"s, {{L"GIT_TERMINAL_PROMPT", L"0"}}},
    };
    for (const auto& [what, entries, defaults, block, overrides] : cases) {
        EXPECT_EQ(qev::platform::win32::environment_block(entries, defaults, overrides), block) << what;
    }
}

TEST(WindowsPipes, ANameAnotherProcessHoldsIsPassedOver) {
    using qev::platform::win32::Handle;
    const std::wstring prefix = L"\\\\.\\pipe\\qev-test-" + qev::platform::win32::random_suffix();
    // Held as a squatter would hold them, with no room for a second
    // instance. (Windows also refuses a first instance where the holder
    // allows many; Wine then hands out another instance of the holder's
    // pipe, so that case cannot be shown here.)
    const Handle squatted(CreateNamedPipeW((prefix + L"-taken").c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0,
                                           0, nullptr));
    ASSERT_TRUE(squatted);
    std::vector<std::wstring> names{prefix + L"-taken", prefix + L"-free"};
    std::size_t asked = 0;
    auto made = qev::platform::win32::create_pipe(PIPE_ACCESS_INBOUND, 4096, [&] { return names.at(asked++); });
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->second, prefix + L"-free");
    EXPECT_EQ(asked, 2u);

    // A namespace where every name is taken ends in an error, not a loop.
    auto none = qev::platform::win32::create_pipe(PIPE_ACCESS_INBOUND, 4096, [&] { return prefix + L"-taken"; });
    EXPECT_EQ(none ? std::error_code() : none.error(), std::errc::file_exists);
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

TEST(WindowsPaths, ExtendedFormOfAFullPath) {
    using qev::platform::win32::extended_form;
    struct Case {
        const wchar_t* full;
        const wchar_t* extended;
    };
    const Case cases[] = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"z:\\", L"\\\\?\\z:\\"},
        {L"\\\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
        // Already final: the extended forms, devices, the kernel's form.
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
        {L"\\\\.\\NUL", L"\\\\.\\NUL"},
        {L"\\??\\C:\\a", L"\\??\\C:\\a"},
        // Not full: the system would read them against the current directory.
        {L"a\\b", L"a\\b"},
        {L"C:a", L"C:a"},
        {L"\\a", L"\\a"},
        {L"C:/a", L"C:/a"},
        {L"", L""},
    };
    for (const auto& [full, extended] : cases) {
        EXPECT_EQ(extended_form(full), extended) << qev::platform::path_to_text(full);
    }
}

TEST(WindowsPaths, LongFormIsFullAndNormalized) {
    using qev::platform::win32::long_form;
    EXPECT_EQ(long_form(L"C:/a/./b/../c").native(), L"\\\\?\\C:\\a\\c");
    EXPECT_EQ(long_form(L"\\\\server\\share\\x\\..\\y").native(), L"\\\\?\\UNC\\server\\share\\y");
    EXPECT_EQ(long_form(L"\\\\?\\C:\\a\\..\\b").native(), L"\\\\?\\C:\\a\\..\\b") << "taken verbatim";
    EXPECT_EQ(long_form(L"sub\\f").native(), L"\\\\?\\" + (fs::current_path() / L"sub\\f").native());
}

TEST(WindowsFiles, OperationsWorkPastMaxPath) {
    // Wine has no 260-character limit, so this shows only that the long
    // form reaches the same files; the limit itself is Windows'.
    qev::test::TempDir dir;
    using qev::platform::win32::long_form;
    fs::path deep = dir.path();
    while (deep.native().size() <= 300) {
        deep /= std::wstring(40, L'd');
        ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr)) << GetLastError();
    }
    const fs::path file = deep / "settings.json";
    ASSERT_TRUE(qev::platform::replace_file(file, "one"));
    ASSERT_TRUE(qev::platform::replace_file(file, "two"));
    EXPECT_EQ(qev::platform::read_file(file), "two");
    EXPECT_EQ(qev::platform::final_path(file), file);
    ASSERT_TRUE(qev::platform::link_file(file, deep / "link"));
    ASSERT_TRUE(qev::platform::rename_no_replace(deep / "link", deep / "moved"));
    EXPECT_EQ(qev::platform::read_file(deep / "moved"), "two");
    ASSERT_TRUE(qev::platform::replace_file(deep / "other", "other"));
    EXPECT_FALSE(qev::platform::rename_no_replace(deep / "moved", deep / "other"));
    {
        auto lock = qev::platform::FileLock::acquire(deep / "lock", 0ms);
        EXPECT_TRUE(lock) << lock.error().message();
    }
    {
        auto lock = qev::platform::FileLock::try_acquire(deep / "instance.lock", "1");
        EXPECT_TRUE(lock) << lock.error().message();
    }
    const fs::path top = dir / std::string(40, 'd');
    EXPECT_EQ(qev::platform::remove_tree(top), std::error_code());
    EXPECT_EQ(GetFileAttributesW(long_form(top).c_str()), INVALID_FILE_ATTRIBUTES);
}

// The platform code's Win32 calls that take a file's path, and those whose
// path is not the long form: without the system's long path switch such a
// call fails past 260 characters. A name counts as a long form when its
// declaration takes one (long_form, or another such name, first). Each call
// left is listed with why its path is long already or not a file's.
TEST(WindowsFiles, EveryPathCallTakesTheLongForm) {
    // The calls, and how many of their first arguments are paths.
    const std::pair<std::string, int> path_calls[] = {
        {"CreateFileW", 1}, {"GetFileAttributesW", 1}, {"GetFileAttributesExW", 1}, {"SetFileAttributesW", 1},
        {"DeleteFileW", 1}, {"RemoveDirectoryW", 1}, {"CreateDirectoryW", 1}, {"CreateDirectoryExW", 2},
        {"MoveFileW", 2}, {"MoveFileExW", 2}, {"CopyFileW", 2}, {"CopyFileExW", 2}, {"ReplaceFileW", 2},
        {"CreateHardLinkW", 2}, {"CreateSymbolicLinkW", 2}, {"FindFirstFileW", 1}, {"FindFirstFileExW", 1},
        {"FindFirstStreamW", 1}, {"GetNamedSecurityInfoW", 1}, {"SetNamedSecurityInfoW", 1},
        {"GetVolumePathNameW", 1}, {"GetFileSecurityW", 1}, {"SetFileSecurityW", 1}, {"GetCompressedFileSizeW", 1},
    };
    // As the test names them: file, call, and the argument without blanks.
    const std::set<std::string> known = {
        // Names the system gave (GetFinalPathNameByHandleW, in the
        // extended form), or a long form's link target resolved against one.
        "files.cpp CreateFileW link.c_str()",
        "files.cpp GetFileAttributesW at.c_str()",
        // Parameters: replace_file passes its long target and temporary file.
        "files.cpp GetNamedSecurityInfoW from.c_str()",
        "files.cpp SetNamedSecurityInfoW const_cast<wchar_t*>(to.c_str())",
        "files.cpp FindFirstStreamW from.c_str()",
        "files.cpp CreateFileW copy.c_str()",
        // remove_tree passes the long form, and each entry below it.
        "files.cpp SetFileAttributesW path.c_str()",
        "files.cpp DeleteFileW path.c_str()",
        "files.cpp FindFirstFileW (path+L\"\\\\*\").c_str()",
        "files.cpp RemoveDirectoryW path.c_str()",
        // The held lock files' check passes the directory's long form.
        "files.cpp FindFirstFileW (dir+L\"\\\\*\").c_str()",
        // Devices and pipes, not files.
        "process.cpp CreateFileW L\"NUL\"",
        "process.cpp CreateFileW name.c_str()",
    };
    const std::regex declaration(R"(^\s*(?:const\s+)?(?:auto|[\w:]+(?:<[^>]*>)?)&?\s+(\w+)\s*(?:=|\(|\{)(.*)$)");
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(QEV_WINDOWS_SOURCES)) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string file = entry.path().filename().string();
        const std::string text = qev::test::read_text(entry.path());
        std::vector<std::pair<std::string, std::string>> declared;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, declaration)) declared.emplace_back(match[1], match[2]);
        }
        std::set<std::string> long_names;
        for (std::size_t before = 0;; before = long_names.size()) {
            for (const auto& [name, value] : declared) {
                std::smatch first;
                const bool from_long = value.find("long_form(") != std::string::npos ||
                                       (std::regex_search(value, first, std::regex(R"(^\s*(\w+))")) &&
                                        long_names.contains(first[1]));
                if (from_long) long_names.insert(name);
            }
            if (long_names.size() == before) break;
        }
        for (const auto& [call, paths] : path_calls) {
            for (std::size_t at = text.find(call + "("); at != std::string::npos; at = text.find(call + "(", at + 1)) {
                if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
                std::size_t i = at + call.size() + 1;
                for (int argument = 0; argument < paths; ++argument) {
                    std::string path;
                    for (int depth = 0; i < text.size(); ++i) {
                        const char c = text[i];
                        if ((c == ',' || c == ')') && depth == 0) break;
                        if (c == '(' || c == '[' || c == '{') ++depth;
                        if (c == ')' || c == ']' || c == '}') --depth;
                        if (!std::isspace(static_cast<unsigned char>(c))) path += c;
                    }
                    ++i;
                    std::smatch lead;
                    std::regex_search(path, lead, std::regex(R"(^(?:const_cast<[^>]*>\()?(\w+))"));
                    const bool is_long = path.find("long_form(") != std::string::npos ||
                                         (!lead.empty() && long_names.contains(lead[1]));
                    if (!is_long) found.insert(file + " " + call + " " + path);
                }
            }
        }
    }
    std::string unknown;
    for (const std::string& call : found) {
        if (!known.contains(call)) unknown += "  " + call + "\n";
    }
    EXPECT_EQ(unknown, "") << "Win32 calls whose path is not the long form (win32::long_form):\n" << unknown;
    // The list stays true: an entry whose call went is taken out.
    for (const std::string& call : known) EXPECT_TRUE(found.contains(call)) << "no longer made: " << call;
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

// Attributes a user or the tool gave the file stay, as ReplaceFileW keeps
// them.
TEST(WindowsFiles, ReplaceKeepsSystemAndHiddenAttributes) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    for (DWORD attributes : {DWORD{FILE_ATTRIBUTE_SYSTEM}, DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM}}) {
        SCOPED_TRACE(attributes);
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        qev::test::write_text(file, "old");
        ASSERT_TRUE(SetFileAttributesW(file.c_str(), attributes));
        if ((GetFileAttributesW(file.c_str()) & attributes) != attributes) {
            GTEST_SKIP() << "these attributes are not kept here at all (Wine without extended attributes)";
        }
        ASSERT_TRUE(qev::platform::replace_file(file, "new"));
        EXPECT_EQ(qev::platform::read_file(file), "new");
        EXPECT_EQ(GetFileAttributesW(file.c_str()) & attributes, attributes);
    }
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The file's access list, as SDDL text.
std::wstring access_list_of(const fs::path& file) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return L"(unreadable)";
    }
    LPWSTR text = nullptr;
    std::wstring result = L"(not convertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

// A user who restricted settings.json keeps the restriction, as a POSIX
// save keeps mode and owner: the replaced file had the access list the
// user gave it, protected from the directory's.
TEST(WindowsFiles, ReplaceKeepsTheFilesOwnAccessList) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    qev::test::write_text(file, "old");
    const std::wstring inherited = access_list_of(file);
    // Administrators and the owner may do anything, nobody else anything.
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1,
                                                                     &wanted, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted));
    const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr);
    LocalFree(wanted);
    ASSERT_EQ(set, DWORD{ERROR_SUCCESS});
    const std::wstring restricted = access_list_of(file);
    if (restricted == inherited || !restricted.starts_with(L"D:P")) {
        GTEST_SKIP() << "no access list is kept for files here (Wine without extended attributes)";
    }
    ASSERT_TRUE(qev::platform::replace_file(file, "new"));
    EXPECT_EQ(qev::platform::read_file(file), "new");
    EXPECT_EQ(access_list_of(file), restricted);

    // A file with only what the directory gives it gets just that.
    const fs::path plain = dir / "plain.json";
    qev::test::write_text(plain, "old");
    const std::wstring given = access_list_of(plain);
    ASSERT_TRUE(qev::platform::replace_file(plain, "new"));
    EXPECT_EQ(access_list_of(plain), given);
}

// Named streams go with the file, as ReplaceFileW takes them.
TEST(WindowsFiles, ReplaceKeepsNamedStreams) {
    qev::test::TempDir dir;
    const fs::path file = dir / "settings.json";
    qev::test::write_text(file, "old");
    fs::path stream = file;
    stream += L":qev.extra";
    {
        qev::platform::win32::Handle out(
            CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!out || !WriteFile(out.get(), "kept", 4, &written, nullptr)) GTEST_SKIP() << "no named streams here";
    }
    WIN32_FIND_STREAM_DATA found;
    HANDLE search = FindFirstStreamW(file.c_str(), FindStreamInfoStandard, &found, 0);
    bool listed = false;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            listed = listed || std::wstring_view(found.cStreamName) == L":qev.extra:$DATA";
        } while (FindNextStreamW(search, &found));
        FindClose(search);
    }
    if (!listed) GTEST_SKIP() << "named streams are not listed here (Wine keeps none)";
    ASSERT_TRUE(qev::platform::replace_file(file, "new"));
    EXPECT_EQ(qev::platform::read_file(file), "new");
    EXPECT_EQ(qev::platform::read_file(stream), "kept");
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

// Reparse data as FSCTL_GET_REPARSE_POINT gives it for a link: the tag, the
// length of what follows the first 8 bytes, then the two names' places and
// the flags, then the names themselves (substitute name first).
std::vector<std::byte> link_data(std::uint32_t tag, std::uint32_t flags, std::wstring_view substitute,
                                 std::wstring_view print) {
    const auto bytes = [](std::wstring_view name) { return static_cast<std::uint16_t>(name.size() * 2); };
    const std::uint16_t data_length = static_cast<std::uint16_t>(12 + bytes(substitute) + bytes(print));
    const std::uint16_t fields[] = {data_length, 0, 0, bytes(substitute), bytes(substitute), bytes(print)};
    std::vector<std::byte> data(8 + data_length);
    std::memcpy(data.data(), &tag, 4);
    std::memcpy(data.data() + 4, fields, sizeof fields);
    std::memcpy(data.data() + 16, &flags, 4);
    std::memcpy(data.data() + 20, substitute.data(), bytes(substitute));
    std::memcpy(data.data() + 20 + bytes(substitute), print.data(), bytes(print));
    return data;
}

constexpr std::uint32_t symlink_tag = 0xA000000C;
constexpr std::uint32_t mount_point_tag = 0xA0000003;
constexpr std::uint32_t relative = 0x1;

// Where a link whose target is missing sends a save, read from the reparse
// data alone: Wine shows no symbolic link as a reparse point, so these
// crafted buffers are the only way to it here.
TEST(WindowsFiles, SymlinkTargetComesFromTheReparseData) {
    const fs::path link = L"C:\\Users\\me\\config\\settings.json";
    struct Case {
        const char* what;
        std::uint32_t tag;
        std::uint32_t flags;
        std::wstring_view substitute;
        std::wstring_view print;
        std::optional<fs::path> target;
    };
    const Case cases[] = {
        {"absolute", symlink_tag, 0, L"\\??\\D:\\dotfiles\\settings.json", L"D:\\dotfiles\\settings.json",
         fs::path(L"D:\\dotfiles\\settings.json")},
        {"relative, beside the link", symlink_tag, relative, L"other.json", L"other.json",
         fs::path(L"C:\\Users\\me\\config\\other.json")},
        {"relative, up and across", symlink_tag, relative, L"..\\dotfiles\\settings.json",
         L"..\\dotfiles\\settings.json", fs::path(L"C:\\Users\\me\\dotfiles\\settings.json")},
        {"no print name", symlink_tag, 0, L"\\??\\D:\\dotfiles\\settings.json", L"",
         fs::path(L"D:\\dotfiles\\settings.json")},
        {"no print name, on a share", symlink_tag, 0, L"\\??\\UNC\\server\\share\\settings.json", L"",
         fs::path(L"\\\\server\\share\\settings.json")},
        {"no names", symlink_tag, 0, L"", L"", std::nullopt},
        {"a junction", mount_point_tag, 0, L"\\??\\D:\\dotfiles", L"D:\\dotfiles", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qev::platform::win32::symlink_target(link_data(c.tag, c.flags, c.substitute, c.print), link),
                  c.target)
            << c.what;
    }
    // The link as the system names it, which is where it is resolved from.
    EXPECT_EQ(qev::platform::win32::symlink_target(link_data(symlink_tag, relative, L"..\\a.json", L"..\\a.json"),
                                                   L"\\\\?\\C:\\config\\settings.json"),
              fs::path(L"\\\\?\\C:\\a.json"));
}

// Lengths that reach past the data give nothing, and nothing is read past
// the end: each cut-short copy is exactly its own size.
TEST(WindowsFiles, SymlinkTargetRefusesDataThatDoesNotHoldItsNames) {
    const fs::path link = L"C:\\config\\settings.json";
    const auto whole = link_data(symlink_tag, 0, L"\\??\\D:\\x.json", L"D:\\x.json");
    ASSERT_EQ(qev::platform::win32::symlink_target(whole, link), fs::path(L"D:\\x.json"));
    for (std::size_t size = 0; size < whole.size(); ++size) {
        const std::vector<std::byte> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(qev::platform::win32::symlink_target(cut, link), std::nullopt) << size << " bytes";
    }
    // The print name said to be one character longer than the data holds.
    auto lying = whole;
    std::uint16_t print_length = 0;
    std::memcpy(&print_length, lying.data() + 14, 2);
    print_length = static_cast<std::uint16_t>(print_length + 2);
    std::memcpy(lying.data() + 14, &print_length, 2);
    EXPECT_EQ(qev::platform::win32::symlink_target(lying, link), std::nullopt);
    // A substitute name that starts far past the end.
    auto beyond = link_data(symlink_tag, 0, L"\\??\\D:\\x.json", L"");
    const std::uint16_t offset = 0xFFF0;
    std::memcpy(beyond.data() + 8, &offset, 2);
    EXPECT_EQ(qev::platform::win32::symlink_target(beyond, link), std::nullopt);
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

// A lock needs only read access: a lock file this user may not write is
// locked all the same, and excludes a second holder.
TEST(WindowsFiles, LockFileMarkedReadOnlyIsStillLocked) {
    qev::test::TempDir dir;
    const fs::path lock_file = dir / "lock";
    qev::test::write_text(lock_file, "");
    ASSERT_TRUE(SetFileAttributesW(lock_file.c_str(), FILE_ATTRIBUTE_READONLY));
    auto first = qev::platform::FileLock::acquire(lock_file, std::chrono::seconds(2));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto second = qev::platform::FileLock::acquire(lock_file, std::chrono::milliseconds(0));
    ASSERT_FALSE(second.has_value()) << "a second holder got the lock";
    EXPECT_EQ(second.error(), std::errc::timed_out);
    SetFileAttributesW(lock_file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The instance lock: a second holder, in another process or this one, is
// told at once and can still read who holds it; a holder that is killed
// leaves the lock free and its text is replaced whole.
TEST(WindowsFiles, TryLockRefusesASecondHolderWhoCanReadTheFirst) {
    using qev::platform::FileLock;
    using qev::platform::read_file;
    qev::test::TempDir dir;
    const fs::path lock_file = dir / "sync.lock";
    qev::test::write_text(lock_file, "4294967295 left by a holder long gone");
    {
        qev::test::Process holder(QEV_LOCK_HOLDER, L"\"" + lock_file.wstring() + L"\"");
        const std::string pid = std::to_string(holder.pid());
        std::string seen;
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline && seen != pid; std::this_thread::sleep_for(10ms)) {
            seen = read_file(lock_file).value_or("");
        }
        ASSERT_EQ(seen, pid) << "the holder never wrote its process id";

        auto second = FileLock::try_acquire(lock_file, "second");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);
        EXPECT_EQ(read_file(lock_file).value_or(""), pid);
        // The waiting lock and the instance lock exclude each other too.
        auto waiting = FileLock::acquire(lock_file, 50ms);
        ASSERT_FALSE(waiting);
        EXPECT_EQ(waiting.error(), std::errc::timed_out);
        EXPECT_EQ(WaitForSingleObject(holder.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder ended";
    }

    auto mine = FileLock::try_acquire(lock_file, "12");
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(read_file(lock_file).value_or(""), "12");
    auto again = FileLock::try_acquire(lock_file, "13");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::resource_unavailable_try_again);
    { FileLock released = std::move(*mine); }
    EXPECT_TRUE(FileLock::try_acquire(lock_file, "14"));
    EXPECT_EQ(read_file(lock_file).value_or(""), "14");
}

// Windows lists nobody's locks, so the question takes a shared lock for an
// instant: it sees a holder, never makes the file, and leaves the lock free.
TEST(WindowsFiles, IsHeldSeesAHolderAndLeavesTheLockFree) {
    using qev::platform::FileLock;
    qev::test::TempDir dir;
    const fs::path lock_file = dir / "sync.lock";
    EXPECT_EQ(FileLock::is_held(lock_file), false);
    EXPECT_FALSE(fs::exists(lock_file)) << "asking made the file";
    {
        qev::test::Process holder(QEV_LOCK_HOLDER, L"\"" + lock_file.wstring() + L"\"");
        const std::string pid = std::to_string(holder.pid());
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline && qev::platform::read_file(lock_file).value_or("") != pid;
             std::this_thread::sleep_for(10ms)) {
        }
        ASSERT_EQ(qev::platform::read_file(lock_file).value_or(""), pid) << "the holder never wrote its process id";
        EXPECT_EQ(FileLock::is_held(lock_file), true);
        EXPECT_EQ(WaitForSingleObject(holder.handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the holder ended";
    }
    EXPECT_EQ(FileLock::is_held(lock_file), false);
    auto mine = FileLock::try_acquire(lock_file, "12");
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_EQ(FileLock::is_held(lock_file), true) << "a holder in this very process";
}

}  // namespace
