// The runner's Windows specifics: which handles git inherits, that nothing
// is left open, that a helper holding git's pipes is gone at the limit, that
// no other holder of a pipe end keeps a call waiting, what a command line may
// hold, where git is looked for, and that git dies with its host.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/git.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"
#include "run_git_fixture.hpp"
#include "support.hpp"
#include "windows_process.hpp"

namespace {

namespace fs = std::filesystem;
using qev::test::Process;
using qev::test::process_gone;

using namespace qev::test::runner_tests;

using Clock = std::chrono::steady_clock;

// Far longer than any call in these tests may take.
constexpr const wchar_t* long_sleep = L"sleep 60000";

TEST_F(RunGit, EndsHelpersThatHoldItsPipes) {
    // git exits at once, but its helper keeps both output pipes open for a
    // minute. The call ends with git, and takes the helper along: nothing
    // would limit it after the call.
    qev::test::TempDir dir;
    auto pid_file = dir / "helper.pid";
    const auto start = Clock::now();
    auto result = git({"helper", "60000", qev::platform::path_to_text(pid_file), "exit", "0"});
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(result, "");
    const DWORD helper = std::stoul(qev::test::read_text(pid_file));
    EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " survived";
}

TEST_F(RunGit, ChildInheritsOnlyItsStandardHandles) {
    // A handle the embedding program left inheritable must not reach git.
    // It is made after many others, so that none of the handles git opens
    // for itself takes the same value and the answer means what it says.
    std::vector<HANDLE> filler;
    for (int i = 0; i < 500; ++i) filler.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE leaky = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    for (HANDLE handle : filler) CloseHandle(handle);
    ASSERT_NE(leaky, nullptr);
    auto seen = git({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(leaky))});
    CloseHandle(leaky);
    EXPECT_EQ(seen, "closed");
}

TEST_F(RunGit, LeavesNoHandleBehind) {
    (void)git({"out", "x"});
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i) {
        (void)git({"out", "x"});
        (void)git({"exit", "3"});
        (void)run_git({{"cat-stdin"}}, "input", 30s);
    }
    (void)git({"sleep", "5000"}, 50ms);
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
}

struct HolderCase {
    const char* stream;  // the pipe end of git's that another process holds
    bool past_limit;     // git itself runs past the limit instead of exiting
};

class EscapedHolder : public RunGit, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(EscapedHolder, DoesNotHoldTheCall) {
    // git hands one of its pipe ends to a process outside its job, which
    // keeps it open for a minute. git's output is complete when git exits,
    // and at the limit the call ends with git's tree; neither waits for the
    // holder. The input is more than a pipe holds, so its write is still
    // under way when git ends.
    const auto [stream, past_limit] = GetParam();
    Process holder(QEV_FAKE_GIT, long_sleep);
    Args script{"lend", stream, std::to_string(holder.pid())};
    script.insert(script.end(), {past_limit ? "sleep" : "out", past_limit ? "60000" : "done"});
    const auto limit = past_limit ? 2s : 10s;
    const std::string input(4 << 20, 'i');
    const auto start = Clock::now();
    const GitResult result = run_git(script, input, limit);
    EXPECT_LT(Clock::now() - start, 30s) << "the call waited for the holder";
    EXPECT_EQ(result, past_limit ? GitResult(std::unexpected(GitError{git_error::Timeout{}})) : GitResult("done"));
}

INSTANTIATE_TEST_SUITE_P(Streams, EscapedHolder,
                         ::testing::Values(HolderCase{"out", false}, HolderCase{"err", false},
                                           HolderCase{"in", false}, HolderCase{"out", true},
                                           HolderCase{"err", true}, HolderCase{"in", true}),
                         [](const auto& test) {
                             return std::string(test.param.stream) + (test.param.past_limit ? "PastLimit" : "Exits");
                         });

TEST_F(RunGit, CallsAreNotHeldByProcessesOtherThreadsStart) {
    // Another thread of the host keeps starting programs that inherit every
    // inheritable handle. While git is being started, its pipe ends are
    // inheritable, so some of those programs get them and keep them for a
    // minute; each call still ends as soon as git does.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Process>> sleepers;
    std::string start_failure;
    std::thread starter([&] {
        // A pause between starts keeps the number of sleepers modest.
        while (!stop.load() && start_failure.empty()) {
            try {
                sleepers.push_back(std::make_unique<Process>(QEV_FAKE_GIT, long_sleep, true));
            } catch (const std::exception& error) {
                start_failure = error.what();
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int call = 0; call < 3; ++call) {
        const auto start = Clock::now();
        const GitResult result = git({"sleep", "200", "out", "x"}, 10s);
        EXPECT_LT(Clock::now() - start, 11s) << "call " << call;
        EXPECT_EQ(result, "x") << "call " << call;
    }
    stop.store(true);
    starter.join();
    EXPECT_EQ(start_failure, "") << "after " << sleepers.size() << " sleepers";
}

TEST_F(RunGit, RefusesCommandLinesWindowsWouldCut) {
    // Windows ends an argument at a NUL, and with it the whole command line,
    // and Wine shortens a command line past 32,767 characters where Windows
    // refuses it. Either would run git with other arguments than asked for,
    // so no process starts at all.
    qev::test::TempDir dir;
    const fs::path log = dir / "log";
    qev::test::ScopedEnv logging("FAKE_GIT_LOG", qev::platform::path_to_text(log));
    const Args refused[] = {
        {std::string("out\0x", 5), "y"},
        {"out", std::string("a\0b", 3)},
        {"out", std::string(32767, 'x')},
    };
    for (const Args& args : refused) {
        EXPECT_EQ(git(args), std::unexpected(GitError{git_error::SpawnFailed{}})) << args.back().size();
    }
    EXPECT_FALSE(fs::exists(log));
    const std::string long_but_whole(30000, 'x');
    EXPECT_EQ(git({"out", long_but_whole}), long_but_whole);
}

// Makes a directory the current one while it lives.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
    ~CurrentDirectory() { fs::current_path(previous_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path previous_;
};

TEST_F(RunGit, SearchPathSkipsEntriesThatAreNotAbsolute) {
    // The repository being synced is the current directory, and it may hold
    // a git.exe of its own; every entry below leads there.
    qev::test::TempDir work;
    fs::create_directory(work / "sub");
    fs::copy_file(QEV_FAKE_GIT, work / "git.exe");
    fs::copy_file(QEV_FAKE_GIT, work / "sub" / "git.exe");
    CurrentDirectory inside(work.path());
    const std::wstring here = fs::current_path().wstring();
    const std::wstring drive = here.substr(0, 2);
    const std::wstring rooted = here.substr(2);
    const std::wstring relative[] = {L"", L".", L".\\", L"sub\\..", L"sub", L"\"sub\"", drive + L"sub", rooted};
    const std::string fake = qev::platform::path_to_text(fake_git.dir());
    for (const std::wstring& entry : relative) {
        qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(fs::path(entry)) + ";" + fake);
        const GitResult ran = git({"self"});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_TRUE(fs::equivalent(qev::platform::path_from_text(*ran), fake_git.dir() / "git.exe"))
            << "PATH entry \"" << qev::platform::path_to_text(fs::path(entry)) << "\" ran " << *ran;
    }
    // The planted program does run when an absolute entry names its directory.
    qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(work.path()) + ";" + fake);
    const GitResult ran = git({"self"});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(fs::equivalent(qev::platform::path_from_text(*ran), work / "git.exe")) << *ran;
}

TEST_F(RunGit, ZeroBytesWrittenDoNotEndTheOutput) {
    // The pauses let the runner take "before" and wait again, so the empty
    // write reaches a read that is waiting.
    struct Case {
        const char* stream;
        GitResult expected;
    };
    const Case cases[] = {
        {"out", GitResult("beforeafter")},
        {"err", std::unexpected(GitError{git_error::Nonzero{"beforeafter"}})},
    };
    for (const auto& [stream, expected] : cases) {
        const bool out = std::string_view(stream) == "out";
        EXPECT_EQ(git({stream, "before", "sleep", "500", "write-nothing", stream, "sleep", "500", stream, "after", "exit",
                       out ? "0" : "1"}),
                  expected)
            << stream;
    }
}

TEST_F(RunGit, PromptOnTheConsoleFailsAtOnce) {
    // git has a hidden console, where a prompt would wait for input nobody
    // can type until the limit: the call must fail with git's own reason
    // instead of Timeout.
    qev::test::ScopedEnv unset("GIT_TERMINAL_PROMPT", std::nullopt);
    EXPECT_EQ(git({"prompt"}, 60s),
              std::unexpected(GitError{git_error::Nonzero{
                  "fatal: could not read Username for 'https://example.com': terminal prompts disabled\n"}}));
}

TEST_F(RunGit, PromptsAreOffUnlessTheCallerSaysOtherwise) {
    // The caller's own setting wins, under any spelling of the name, as
    // Windows matches names without regard to case.
    struct Case {
        const char* name;
        std::optional<std::string> value;
        const char* seen;
    };
    const Case cases[] = {
        {"GIT_TERMINAL_PROMPT", std::nullopt, "0"},
        {"GIT_TERMINAL_PROMPT", "1", "1"},
        {"GIT_TERMINAL_PROMPT", "", ""},
        {"Git_Terminal_Prompt", "1", "1"},
    };
    for (const auto& [name, value, seen] : cases) {
        qev::test::ScopedEnv caller(name, value);
        EXPECT_EQ(git({"env", "GIT_TERMINAL_PROMPT"}), GitResult(seen)) << name << "=" << value.value_or("(unset)");
    }
}

TEST_F(RunGit, PipeNamesTakenByAnotherProcessDoNotStopACall) {
    // Any local process can create a pipe under a name the runner might
    // pick; with names counted from the process id, every call would then
    // fail to start.
    std::vector<qev::platform::win32::Handle> squatted;
    for (int serial = 0; serial < 64; ++serial) {
        const std::wstring name =
            L"\\\\.\\pipe\\qev-sync-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial);
        squatted.emplace_back(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
        ASSERT_TRUE(squatted.back()) << GetLastError();
    }
    EXPECT_EQ(run_git({{"cat-stdin"}}, "x", 30s), "x");
}

TEST_F(RunGit, GitEndsWithItsHost) {
    // A host that dies in the middle of a call takes git and everything git
    // started along, although the call's limit is an hour away.
    qev::test::TempDir dir;
    const fs::path pid_file = dir / "helper.pid";
    DWORD helper = 0;
    {
        Process host(QEV_RUNNER_HOST, L"helper 60000 \"" + pid_file.wstring() + L"\" sleep 60000");
        // The number is taken once two reads agree, so a file still being
        // written cannot name some other process.
        std::string seen;
        const auto deadline = Clock::now() + 30s;
        while (helper == 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            if (!fs::exists(pid_file)) continue;
            std::string now = qev::test::read_text(pid_file);
            if (!now.empty() && now == seen) helper = std::strtoul(now.c_str(), nullptr, 10);
            seen = std::move(now);
        }
        ASSERT_NE(helper, 0u) << "git's helper did not start";
    }
    EXPECT_TRUE(process_gone(helper)) << "helper " << helper << " survived its host";
}

}  // namespace
