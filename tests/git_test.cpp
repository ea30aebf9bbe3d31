/*
 * Checks how run_git turns one run of a child process into a GitResult: trimmed text on exit 0,
 * otherwise one git_error variant. The arguments are a small script for the fake git: what to
 * write, how long to sleep, which code to exit with. Tables are walked with EXPECT checks, so one
 * bad row does not hide the rest. The working directory and the environment belong to the whole
 * process, so tests that change them put them back before they end. Upper bounds on elapsed time
 * leave many seconds to spare for slow machines.
 */
#include "common/git.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "run_git_fixture.hpp"
#include "support.hpp"

namespace {

using namespace qev::test::runner_tests;

// U+FFFD in UTF-8, expected wherever the child's bytes are not valid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

struct OutcomeCase {
    const char* name;
    Args args;
    GitResult expected;
};

TEST_F(RunGit, ClassifiesWhatGitWroteAndHowItEnded) {
    // The doubled backslashes send an escape as plain characters, which the child turns into the
    // byte. A sequence cut short counts as one bad unit, so e2 82 at the end gives one replacement
    // mark, while c0 af can never start a sequence and gives two.
    const OutcomeCase cases[] = {
        {"trims both ends", {"out", "  abc\\r\\n"}, "abc"},
        {"no output", {}, ""},
        {"keeps inner line breaks", {"out", "one\\ntwo\\n"}, "one\ntwo"},
        {"stderr ignored on success", {"err", "warning\\n", "out", "ok"}, "ok"},
        {"invalid stdout bytes", {"out", "a\\xffb\\xe2\\x82"}, "a" + fffd + "b" + fffd},
        {"stderr untrimmed", {"out", "ignored", "err", "fatal: x\\n", "exit", "128"},
         std::unexpected(git_error::Nonzero{"fatal: x\n"})},
        {"exit 1 with nothing said", {"exit", "1"}, std::unexpected(git_error::Nonzero{""})},
        {"invalid stderr bytes", {"err", "\\xc0\\xaf!", "exit", "2"},
         std::unexpected(git_error::Nonzero{fffd + fffd + "!"})},
    };
    for (const auto& c : cases) EXPECT_EQ(git(c.args), c.expected) << c.name;
}

TEST_F(RunGit, PassesArgumentsVerbatimWithoutAShell) {
    // The leading "args" is echoed too, so the same list serves as command and as expectation.
    const Args awkward = {"args", "two words", "\"quoted\"", "'single'", "$HOME", "`id`", "a;b|c&d",
                          "*", "", "back\\slash\\", "line\nbreak", "\xC3\xA9t\xC3\xA9"};
    std::string expected;
    // No argument can contain a NUL, so it separates them without doubt: the empty argument shows
    // as two NULs in a row. The last NUL also has to survive the trimming of the output.
    for (const auto& arg : awkward) expected += arg + '\0';
    EXPECT_EQ(git(awkward), expected);
}

TEST_F(RunGit, SetsNoWorkingDirectory) {
    qev::test::TempDir dir;
    qev::test::write_text(dir / "note.txt", "relative\n");
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto pwd = git({"pwd"});
    auto file = git({"cat-file", "note.txt"});
    // Goes back before the checks and before dir is destroyed, so the process does not stand in a
    // directory that is being removed.
    std::filesystem::current_path(previous);
    // The temporary path may lead through a symbolic link, and the child reports the resolved one.
    EXPECT_EQ(pwd, std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(file, "relative");
}

TEST_F(RunGit, FeedsStandardInputWhole) {
    // 3 MiB is far more than a pipe holds, so input must be written while the echoed output is
    // being read. The alphabet's period of 26 does not divide a power of two: losing a 4096-byte
    // block would shift the letters by 14 and show up in the comparison.
    std::string text(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(run_git({{"cat-stdin"}}, text, qev::test::limit_beyond_reach), text);
    EXPECT_EQ(run_git({{"cat-stdin"}}, "", 30s), "");
}

TEST_F(RunGit, StandardInputIsEmptyWithoutText) {
    EXPECT_EQ(git({"cat-stdin"}), "");
}

struct TimeoutCase {
    const char* name;
    Args args;
    // No value means the call is given no text at all, which differs from an empty text.
    std::optional<std::string> stdin_text;
};

TEST_F(RunGit, EndsGitAtItsLimit) {
    // Timeout carries no output, so what the second row wrote first is dropped. In the last row
    // the child never reads, the pipe fills up and the write stalls; the limit has to end that
    // write as well.
    const TimeoutCase cases[] = {
        {"silent sleeper", {"sleep", "20000"}, std::nullopt},
        {"wrote output first", {"out", "partial\\n", "err", "half\\n", "sleep", "20000"}, std::nullopt},
        {"would have exited 0", {"sleep", "20000", "exit", "0"}, std::nullopt},
        {"never reads a large input", {"sleep", "20000"}, std::string(8 * 1024 * 1024, 'x')},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto result = run_git(c.args, c.stdin_text, 300ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, std::unexpected(GitError{git_error::Timeout{}})) << c.name;
        EXPECT_GE(took, 300ms) << c.name;
        // The children sleep for 20 s, so a call that waited for one could not stay under 10 s.
        EXPECT_LT(took, 10s) << c.name << ": the call waited for the child instead of ending it";
    }
}

TEST_F(RunGit, DoesNotWaitOutTheLimit) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(git({"out", "quick"}, 60s), "quick");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(RunGitSpawn, NoGitOnPathIsSpawnFailed) {
    qev::test::TempDir empty;
    // Declared after the directory and so destroyed first: PATH is restored before the directory
    // goes.
    qev::test::ScopedEnv path("PATH", qev::platform::path_to_text(empty.path()));
    // Repeated to show that a failed start leaves nothing behind that changes the next answer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(git({"--version"}), std::unexpected(GitError{git_error::SpawnFailed{}}));
    }
}

TEST_F(RunGit, CallsFromSeveralThreadsStayApart) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // nothing is reallocated.
    std::vector<GitResult> results(8);
    for (int t = 0; t < 8; ++t) {
        // Takes t by value, because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            std::string mine = "thread " + std::to_string(t);
            // Even threads time out while odd ones succeed, so ending one child must not touch
            // another's result.
            results[t] = t % 2 ? git({"out", mine}) : git({"sleep", "10000", "out", mine}, 200ms);
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) {
        if (t % 2) {
            EXPECT_EQ(results[t], "thread " + std::to_string(t));
        } else {
            EXPECT_EQ(results[t], std::unexpected(GitError{git_error::Timeout{}}));
        }
    }
}

TEST_F(RunGit, DrainsLargeOutputOnBothStreams) {
    // Far more than a pipe holds, on both streams at once: reading one to its
    // end before the other would deadlock.
    constexpr std::size_t bytes = (qev::test::under_sanitizer ? 8 : 64) * 1024 * 1024;
    auto out = git({"flood", std::to_string(bytes)}, qev::test::limit_beyond_reach);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), bytes);
    EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
    auto failed = git({"flood", std::to_string(bytes), "exit", "1"}, qev::test::limit_beyond_reach);
    // Has to stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(failed.has_value());
    const auto* nonzero = std::get_if<git_error::Nonzero>(&failed.error());
    ASSERT_NE(nonzero, nullptr);
    EXPECT_EQ(nonzero->stderr_.size(), bytes);
}

enum class StopAt { Before, During, After };

struct StopCase {
    const char* name;
    StopAt at;
    Args args;
    // Two layers: the outer one says whether the call was cancelled, the inner one how git ended.
    qev::Cancellable<GitResult> expected;
    bool git_runs;
};

TEST_F(RunGit, StopRequestEndsTheCall) {
    const StopCase cases[] = {
        {"before", StopAt::Before, {"out", "x"}, std::unexpected(qev::Cancelled{}), false},
        {"during", StopAt::During, {"sleep", "60000"}, std::unexpected(qev::Cancelled{}), true},
        {"after", StopAt::After, {"out", "x"}, GitResult("x"), true},
    };
    for (const auto& c : cases) {
        qev::test::TempDir dir;
        const auto log = dir / "runs.log";
        qev::test::ScopedEnv logging("FAKE_GIT_LOG", log.string());
        std::stop_source stop;
        if (c.at == StopAt::Before) stop.request_stop();
        // Asks for the stop once git has started (its log line is written).
        std::jthread requester([&](std::stop_token finished) {
            // The other two rows ask for the stop on the main thread. During waits for the log so
            // that the stop meets a running child; if the log never appears, the jthread's
            // destructor sets finished and the loop still ends.
            if (c.at != StopAt::During) return;
            while (!std::filesystem::exists(log) && !finished.stop_requested()) std::this_thread::sleep_for(5ms);
            stop.request_stop();
        });
        auto start = std::chrono::steady_clock::now();
        auto result = run_git(c.args, std::nullopt, 60s, stop.get_token());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name << ": the stop was not acted on";
        // Comes too late to matter: the result already returned must stay "x".
        if (c.at == StopAt::After) stop.request_stop();
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(std::filesystem::exists(log), c.git_runs) << c.name;
    }
}

struct PromptVariableCase {
    const char* name;
    // No value means the variable is removed for this row, whatever the surrounding session has
    // set.
    std::optional<std::string> callers;
    // What git sees by default, and with Prompts::Never.
    std::string as_environment;
    std::string never;
};

TEST_F(RunGit, NoPromptsSetsItsVariablesWhateverTheEnvironmentHolds) {
    const std::string askpass = "/usr/bin/ksshaskpass";
    // By default a caller's value wins and only a missing GIT_TERMINAL_PROMPT is filled in, with
    // 0. Never overrides both cases. An empty GIT_ASKPASS is not the same as an unset one, and
    // DISPLAY shows that unrelated variables pass through.
    const PromptVariableCase cases[] = {
        {"GIT_TERMINAL_PROMPT", "1", "1", "0"},
        {"GIT_TERMINAL_PROMPT", std::nullopt, "0", "0"},
        {"GIT_ASKPASS", askpass, askpass, ""},
        {"GIT_ASKPASS", std::nullopt, "(unset)", ""},
        {"SSH_ASKPASS", askpass, askpass, "(unset)"},
        {"SSH_ASKPASS", std::nullopt, "(unset)", "(unset)"},
        {"SSH_ASKPASS_REQUIRE", "force", "force", "never"},
        {"GCM_INTERACTIVE", "always", "always", "never"},
        {"GCM_INTERACTIVE", std::nullopt, "(unset)", "never"},
        {"DISPLAY", ":0", ":0", ":0"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.name) + "=" + c.callers.value_or("(unset)");
        qev::test::ScopedEnv caller(c.name, c.callers);
        EXPECT_EQ(git({"env", c.name}), GitResult(c.as_environment)) << what;
        EXPECT_EQ(run_git(Args{"env", c.name}, std::nullopt, 30s, qev::Prompts::Never), GitResult(c.never)) << what;
    }
}

TEST_F(RunGit, VariablesThatCannotBeWrittenNeverStartAChild) {
    using Variable = std::pair<std::string, std::string>;
    // The explicit length 3 keeps the NUL inside the string; without it "A\0B" would end at "A", a
    // valid name.
    for (const auto& [name, value] : std::vector<Variable>{
             {"", "x"}, {"A=B", "x"}, {std::string("A\0B", 3), "x"}, {"A", std::string("x\0y", 3)}}) {
        auto with_default = qev::platform::Child::spawn(
            {.program = "git", .args = {"--version"}, .env_defaults = {{name, value}}});
        auto with_override = qev::platform::Child::spawn(
            {.program = "git", .args = {"--version"}, .env_overrides = {{name, value}}});
        // A successful spawn becomes an empty error code, which fails the comparison instead of
        // calling error() on a value.
        EXPECT_EQ(with_default ? std::error_code() : with_default.error(), std::errc::invalid_argument) << name;
        EXPECT_EQ(with_override ? std::error_code() : with_override.error(), std::errc::invalid_argument) << name;
    }
}

TEST(GitErrorText, EachVariantHasItsDiagnosticText) {
    // The stderr text is quoted and escaped, so a line break appears as a backslash and an n, and
    // the diagnostic stays on one line.
    const std::pair<GitError, std::string> cases[] = {
        {git_error::SpawnFailed{}, "SpawnFailed"},
        {git_error::Timeout{}, "Timeout"},
        {git_error::Nonzero{"fatal: x\n"}, R"(Nonzero { stderr: "fatal: x\n" })"},
        {git_error::Nonzero{""}, R"(Nonzero { stderr: "" })"},
        {git_error::Nonzero{"say \"no\"\t\\"}, R"(Nonzero { stderr: "say \"no\"\t\\" })"},
        {git_error::Io{std::make_error_code(std::errc::io_error)},
         "Io(Input/output error (os error 5))"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(qev::to_string(error), text);
        std::ostringstream streamed;
        streamed << error;
        EXPECT_EQ(streamed.str(), text);
    }
}

}  // namespace
