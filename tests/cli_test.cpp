// qev-sync driven as a process: every subcommand on its main path and its
// errors, with a fake git first on PATH and with real repositories; and the
// texts it shows people, against a fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "cli/report.hpp"
#include "common/git.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include <qev_sync/sync_loop.hpp>
#include <qev_sync/timestamp.hpp>
#include "platform/platform.hpp"
#include "support.hpp"

#ifdef _WIN32
#include "host_git/broker_request.hpp"
#include "windows_process.hpp"

#include <tlhelp32.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qev::test::logged_runs;
using qev::test::read_text;
using qev::test::ScopedEnv;
using qev::test::TempDir;
using qev::test::write_pid;
using qev::test::write_text;
using Args = std::vector<std::string>;

using qev::test::text_of;

// Runs the program under test to its end and hands back its exit code and both outputs. A failure
// to start it or to wait for it is thrown, so that it cannot be mistaken for an exit code of
// qev-sync's own.
qev::platform::Finished qev_sync(Args args) {
    auto child = qev::platform::Child::spawn({.program = QEV_SYNC_PROGRAM, .args = std::move(args)});
    if (!child) throw std::system_error(child.error(), "qev-sync");
    auto finished = child->wait();
    if (!finished) throw std::system_error(finished.error(), "qev-sync");
    return *finished;
}


// Counted from the real clock, which moves on before the child reads it. A text derived from this
// time may therefore say "1h 0m" or "59m" and some seconds, and the tests that match such texts
// accept both.
std::string in_an_hour() { return qev::next_retry_timestamp(qev::now_timestamp(), 1h); }

// Tests poll the log while a git is still writing its line, an argument at a time.
TEST(LoggedRuns, ARunHalfWrittenIsNotYetOne) {
    TempDir dir;
    using namespace std::string_literals;
    // In the log each argument ends in a NUL and a newline ends the run. In the third case "-C"
    // follows the newline without one of its own, so only the push before it counts. The s suffix
    // keeps the embedded NULs; a plain literal would be cut at the first one when converted to a
    // string.
    const std::pair<std::string, std::vector<Args>> cases[] = {
        {""s, {}},
        {"status\0"s, {}},
        {"push\0origin\0\n-C\0"s, {{"push", "origin"}}},
        {"push\0origin\0\nstatus\0\n"s, {{"push", "origin"}, {"status"}}},
    };
    for (const auto& [content, runs] : cases) {
        write_text(dir / "git.log", content);
        EXPECT_EQ(logged_runs(dir / "git.log"), runs) << content.size() << " bytes";
    }
}

// A private home, a work directory and a fake git that logs every run.
class Cli : public ::testing::Test {
protected:
    // Has to stay the first member: the paths below are built from it as the members are
    // initialized, and it is destroyed last, after the environment settings that name paths inside
    // it.
    TempDir root;
    // Not created here or in SetUp, so a test can tell from its absence, or from that of
    // settings.json in it, that a command recorded nothing.
    fs::path home = root / "home";
    fs::path work = root / "work";
    fs::path log = root / "git.log";
    ScopedEnv qev_home{"QEV_HOME", text_of(home)};
    qev::test::FakeGitOnPath fake_git;
    ScopedEnv logging{"FAKE_GIT_LOG", text_of(log)};
    // The behaviour of the fake git unless a test says otherwise: it succeeds in silence. A test
    // that needs another puts its own ScopedEnv for the same variable in its body, which ends
    // before this member does.
    ScopedEnv script{"FAKE_GIT_SCRIPT", "exit 0"};

    void SetUp() override { fs::create_directories(work); }

    // Takes the sync member as raw JSON, so the caller passes a complete object with its braces.
    // The theme member beside it makes the file one that holds more than the sync record.
    void write_record(const std::string& sync_member) {
        fs::create_directories(home);
        write_text(home / "settings.json", "{\"theme\": \"dark\", \"sync\": " + sync_member + "}");
    }

    // One run as the log should show it: the directory option comes first, before the git
    // subcommand and its arguments.
    Args git_run(std::initializer_list<std::string> args) const {
        Args run{"-C", text_of(work)};
        run.insert(run.end(), args);
        return run;
    }
};

// ---- Bad usage, help and version -----------------------------------------------------

struct UsageCase {
    Args args;
    // The text between "qev-sync: " and the end of the first line, compared in full.
    std::string problem;
    // The command whose --help the hint names: the subcommand once one has been recognized, else
    // qev-sync alone, as for "frob" and "--bogus".
    std::string help_for;
};

TEST_F(Cli, BadUsageIsOneLineAndAHintWithExitTwo) {
    // Ends in ": " so that a case can append the refused value just as it was typed, such as "0"
    // or "1e10".
    const std::string bad_seconds = "--timeout: not a number of seconds above 0 and at most 1000000000: ";
    const std::vector<UsageCase> cases{
        {{}, "a subcommand is required", "qev-sync"},
        {{"frob"}, "unknown subcommand: frob", "qev-sync"},
        {{"--bogus"}, "unknown option: --bogus", "qev-sync"},
        {{"push"}, "branch is required", "qev-sync push"},
        {{"push", "-f"}, "unknown option: -f", "qev-sync push"},
        {{"push", "main", "-f"}, "unknown option: -f", "qev-sync push"},
        {{"pull", "main", "extra"}, "unexpected argument: extra", "qev-sync pull"},
        {{"sync", "main", "-C"}, "-C needs DIR", "qev-sync sync"},
        {{"sync", "main", "--forse"}, "unknown option: --forse", "qev-sync sync"},
        {{"status", "--yaml"}, "unknown option: --yaml", "qev-sync status"},
        {{"paths", "x"}, "unexpected argument: x", "qev-sync paths"},
        {{"push", "main", "--timeout", "0"}, bad_seconds + "0", "qev-sync push"},
        {{"pull", "main", "--timeout", "soon"}, bad_seconds + "soon", "qev-sync pull"},
        {{"sync", "main", "--timeout"}, "--timeout needs SECONDS", "qev-sync sync"},
        {{"recover", "--timeout", "-5"}, bad_seconds + "-5", "qev-sync recover"},
        {{"watch", "main", "--timeout", "1e10"}, bad_seconds + "1e10", "qev-sync watch"},
        {{"status", "--home", ""}, "--home: an empty value names no directory", "qev-sync status"},
        {{"paths", "--home"}, "--home needs DIR", "qev-sync paths"},
        {{"status", "--timeout", "5"}, "unknown option: --timeout", "qev-sync status"},
        {{"watch", "main", "--commit", "--exclude", "build/*.o"},
         "--exclude: a file-name pattern has no \"/\" and is not empty", "qev-sync watch"},
        {{"watch", "main", "--exclude", "*.o"}, "--exclude requires --commit", "qev-sync watch"},
        {{"git"}, "ARG is required", "qev-sync git"},
        {{"git", "--timeout", "abc", "--", "status"}, bad_seconds + "abc", "qev-sync git"},
        {{"git", "--timeout", "0", "--", "status"}, bad_seconds + "0", "qev-sync git"},
        {{"git", "--timeout", "-1", "--", "status"}, bad_seconds + "-1", "qev-sync git"},
        {{"git", "--timeout", "nan", "--", "status"}, bad_seconds + "nan", "qev-sync git"},
        {{"git", "--timeout", "inf", "--", "status"}, bad_seconds + "inf", "qev-sync git"},
        {{"git", "--timeout", "1e10", "--", "status"}, bad_seconds + "1e10", "qev-sync git"},
        {{"git", "--timeout", "2s", "--", "status"}, bad_seconds + "2s", "qev-sync git"},
        {{"watch"}, "branch is required", "qev-sync watch"},
        {{"watch", "main", "--interval", "0"},
         "--interval: not a number of seconds above 0 and at most 1000000000: 0", "qev-sync watch"},
        {{"watch", "main", "--quiet", "soon"},
         "--quiet: not a number of seconds above 0 and at most 1000000000: soon", "qev-sync watch"},
        {{"watch", "main", "--json", "extra"}, "unexpected argument: extra", "qev-sync watch"},
        {{"watch", "main", "--message", "m"}, "--message requires --commit", "qev-sync watch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto finished = qev_sync(c.args);
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_EQ(finished.out, "");
        // The whole of standard error is compared, so one extra line, or a usage text printed
        // after the hint, fails the case.
        EXPECT_EQ(finished.err, "qev-sync: " + c.problem + "\nRun '" + c.help_for + " --help' for usage.\n");
    }
    // Checked once, after the loop: the log is not removed between the cases, so a git started by
    // any one of them would still be in it.
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

TEST_F(Cli, HelpForTheCommandAndEachSubcommand) {
    // The empty name stands for the command itself, whose help is asked for without a subcommand.
    for (std::string sub : {"", "git", "push", "pull", "sync", "recover", "watch", "status", "paths"}) {
        SCOPED_TRACE(sub);
        Args args = sub.empty() ? Args{"--help"} : Args{sub, "--help"};
        auto finished = qev_sync(args);
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(finished.err, "");
        // The space after the subcommand's name makes the name match as a whole word, not as the
        // beginning of a longer one.
        std::string usage = sub.empty() ? "Usage: qev-sync [OPTIONS] SUBCOMMAND" : "Usage: qev-sync " + sub + " ";
        EXPECT_NE(finished.out.find(usage), std::string::npos) << finished.out;
        // What a script or a service manager needs, wherever help is asked.
        for (std::string part : {"Exit codes:\n  0 ", "\n  70 ", "\n  75 ", "\n  128+N ", "Environment:\n  QEV_HOME ",
                                 "LOCALAPPDATA", "XDG_DATA_HOME", "Examples:\n  qev-sync "}) {
            EXPECT_NE(finished.out.find(part), std::string::npos) << part;
        }
    }
}

// The home directory named on the command line serves as QEV_HOME does,
// for every subcommand that keeps a record.
TEST_F(Cli, HomeOptionIsTheSameAsQevHome) {
    // The space in the name also shows that the option's value is taken as one argument. QEV_HOME
    // still names the fixture's home at this point, so the paths printed below can only come from
    // --home.
    const fs::path other = root / "other home";
    auto paths = qev_sync({"paths", "--home", text_of(other)});
    EXPECT_EQ(paths.exit_code, 0) << paths.err;
    EXPECT_EQ(paths.out, "home: " + text_of(other) + "\nsettings: " + text_of(other / "settings.json") + "\n");

    ScopedEnv behaviour{"FAKE_GIT_SCRIPT", "err denied exit 1"};
    auto pushed = qev_sync({"push", "main", "-C", text_of(work), "--home", text_of(other)});
    EXPECT_EQ(pushed.exit_code, 1);
    EXPECT_FALSE(fs::exists(home / "settings.json")) << "the failure went to QEV_HOME";
    // load_sync_settings runs in the test's own process, which has no --home option. Pointing
    // QEV_HOME at the other directory lets it read the record the push left there.
    ScopedEnv elsewhere{"QEV_HOME", text_of(other)};
    EXPECT_EQ(qev::load_sync_settings().consecutive_failures, 1u);
    auto status = qev_sync({"status", "--json", "--home", text_of(other)});
    EXPECT_NE(status.out.find("\"consecutive_failures\": 1"), std::string::npos) << status.out;
    // The retry time the failure set holds sync back in that home alone.
    EXPECT_EQ(qev_sync({"sync", "main", "-C", text_of(work), "--home", text_of(other)}).exit_code, 75);
    // Exit 1 rather than 75: this home holds no retry time, so sync goes on to run git, which is
    // still scripted to fail. It also shows --home winning over QEV_HOME, which names the other
    // directory by now.
    EXPECT_EQ(qev_sync({"sync", "main", "-C", text_of(work), "--home", text_of(home)}).exit_code, 1);
}

TEST_F(Cli, Version) {
    auto finished = qev_sync({"--version"});
    EXPECT_EQ(finished.exit_code, 0);
    // regex_match has to cover the whole output, so nothing may stand before or after the one
    // version line.
    EXPECT_TRUE(std::regex_match(finished.out, std::regex("qev-sync [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << finished.out;
}

// What --help lists: the subcommands, and for each the options (both
// spellings of one, "-h,--help", apart).
std::vector<std::string> help_section(const std::string& help, const std::string& title) {
    std::vector<std::string> names;
    // The title has to fill its own line up to the colon. When the help has no such section the
    // result is empty, and the callers' comparisons then fail.
    std::size_t at = help.find("\n" + title + ":\n");
    if (at == std::string::npos) return names;
    // Skips the matched heading: the title plus three characters, which are the newline before it,
    // the colon and the newline after it.
    std::istringstream lines(help.substr(at + title.size() + 3));
    // A blank line ends the section, so the entries of the next one are not picked up.
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        // Entries are indented by exactly two spaces. A third space marks the continuation of a
        // description, and a line with less indentation is no entry at all.
        if (!line.starts_with("  ") || line[2] == ' ') continue;
        // Keeps the first word after the indent and drops the value's name and the description.
        // When the line has no further space, the huge count is clamped by substr to the rest of
        // the line.
        std::string first = line.substr(2, line.find(' ', 2) - 2);
        std::istringstream spellings(first);
        for (std::string name; std::getline(spellings, name, ',');) names.push_back(name);
    }
    return names;
}

// Starts the program once for the list of subcommands and once more for each of them, so the
// expectations built on it follow the help text and need no list of their own.
std::map<std::string, std::vector<std::string>> options_by_subcommand() {
    std::map<std::string, std::vector<std::string>> options;
    for (const std::string& sub : help_section(qev_sync({"--help"}).out, "Subcommands")) {
        options[sub] = help_section(qev_sync({sub, "--help"}).out, "Options");
    }
    return options;
}

// The man page names every subcommand and option --help lists, so the two
// cannot drift apart; and it renders without a warning.
TEST_F(Cli, ManPageCoversTheHelp) {
    std::string page = read_text(QEV_MAN_PAGE);
    // The page writes its hyphens as "\-". They are turned into plain ones so that option names
    // can be looked up as --help spells them.
    std::string plain = std::regex_replace(page, std::regex(R"(\\-)"), "-");
    auto options = options_by_subcommand();
    // Guards the loop below: if the help's headings changed and nothing were found, the map would
    // be empty and the loop would pass without checking anything.
    ASSERT_EQ(options.size(), 8u);
    // The text from one marker up to, but not including, the next. It is empty when the first
    // marker is missing, which fails the checks that use it; when the second is missing, the text
    // runs to the end of the page.
    auto section = [&](const std::string& from, const std::string& to) {
        std::size_t start = plain.find(from);
        if (start == std::string::npos) return std::string();
        return plain.substr(start, plain.find(to, start + from.size()) - start);
    };
    const std::string described = section(".SH OPTIONS\n", "\n.SH ");
    for (const auto& [sub, names] : options) {
        const std::string synopsis = section(".B qev-sync " + sub + "\n", "\n.br\n");
        EXPECT_NE(synopsis, "") << sub << " has no synopsis";
        EXPECT_NE(section(".SH SUBCOMMANDS\n", "\n.SH ").find(".B " + sub + "\n"), std::string::npos)
            << sub << " is not described";
        for (const std::string& name : names) {
            SCOPED_TRACE(sub + " " + name);
            // An option counts only as a whole word: it must stand at an edge of the text or
            // between spaces, quotes or, behind it, a comma or newline. Without these limits "-f"
            // would be found inside another option's name.
            const std::regex word("(^|[ \"])" + name + "($|[ \",\n])");
            // The help options may be left out of a synopsis but must still be described under
            // OPTIONS.
            if (name != "-h" && name != "--help") {
                EXPECT_TRUE(std::regex_search(synopsis, word)) << "not in the synopsis";
            }
            EXPECT_TRUE(std::regex_search(described, word)) << "not described";
        }
    }
#ifdef _WIN32
    GTEST_SKIP() << "man pages are rendered on Linux";
#else
    // The page's path arrives as $0, so the shell does not have to parse it. The order of the
    // redirections matters: standard error first goes to the pipe, then standard output alone to
    // /dev/null, which leaves just man's warnings in the captured output. Exit code 99 marks a
    // machine without man, and MANWIDTH fixes the line width, which warnings about long lines
    // could depend on.
    auto child = qev::platform::Child::spawn(
        {.program = "/bin/sh",
         .args = {"-c", "command -v man >/dev/null || exit 99; MANWIDTH=80 exec man --warnings -l \"$0\" 2>&1 >/dev/null",
                  QEV_MAN_PAGE}});
    ASSERT_TRUE(child);
    auto rendered = child->wait();
    ASSERT_TRUE(rendered);
    if (rendered->exit_code == 99) GTEST_SKIP() << "no man program here (Debian: man-db)";
    EXPECT_EQ(rendered->exit_code, 0);
    EXPECT_EQ(rendered->out, "") << "warnings from man";
#endif
}

#ifndef _WIN32
// COMPREPLY for the words of a command line, the last one being completed.
std::vector<std::string> completions(const Args& words, const fs::path& dir) {
    // $0 is the completion script and $1 the directory to complete in. The words are put in single
    // quotes, so none of them may contain one.
    std::string script = "cd \"$1\" && source \"$0\" && COMP_WORDS=(";
    for (const std::string& word : words) script += "'" + word + "' ";
    // COMP_CWORD is the index of the last word, the one being completed: for {"qev-sync", "pu"} it
    // is 1. The count of COMPREPLY is tested before printing because printf with no arguments
    // would still print one empty line, which would be read back as a candidate.
    script += ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
              " && _qev_sync && { ((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"; }";
    auto child = qev::platform::Child::spawn(
        {.program = "bash", .args = {"--norc", "-c", script, QEV_BASH_COMPLETION, text_of(dir)}});
    if (!child) throw std::system_error(child.error(), "bash");
    auto finished = child->wait();
    if (!finished) throw std::system_error(finished.error(), "bash");
    EXPECT_EQ(finished->exit_code, 0) << finished->err;
    // Completion runs while a user types, so anything it wrote to standard error would land in the
    // middle of the command line.
    EXPECT_EQ(finished->err, "");
    std::vector<std::string> lines;
    std::istringstream out(finished->out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    // Sorted so that the tests compare what is offered and not the order in which it was produced.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(Cli, BashCompletesSubcommandsOptionsAndBranches) {
    ScopedEnv real_git{"PATH", qev::platform::env_get("PATH").value_or("")};
    EXPECT_EQ(completions({"qev-sync", "pu"}, work), (std::vector<std::string>{"pull", "push"}));
    EXPECT_EQ(completions({"qev-sync", "st"}, work), (std::vector<std::string>{"status"}));
    // Every subcommand's options as --help lists them, no more.
    for (auto [sub, names] : options_by_subcommand()) {
        SCOPED_TRACE(sub);
        // The binding is a copy, so it can be sorted into the order in which completions returns
        // its lines.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(completions({"qev-sync", sub, "-"}, work), names);
    }
    EXPECT_EQ(completions({"qev-sync", "sync", "main", "--f"}, work), (std::vector<std::string>{"--force"}));
    fs::create_directories(work / "sub dir");
    // The directory is found relative to the one completed in, and its name stays one candidate in
    // spite of the space.
    EXPECT_EQ(completions({"qev-sync", "push", "main", "-C", "su"}, work), (std::vector<std::string>{"sub dir"}));
    // The fake git on PATH names no branch; nothing is offered, and nothing fails.
    EXPECT_EQ(completions({"qev-sync", "push", ""}, work), std::vector<std::string>{});
}
#endif

// ---- git ----------------------------------------------------------------------------

struct GitCase {
    const char* name;
    Args args;
    int exit_code;
    std::string out;
    std::string err;
};

TEST_F(Cli, GitPrintsTheOutcome) {
    // The fake git reads its behaviour from its arguments here.
    ScopedEnv from_args{"FAKE_GIT_SCRIPT", std::nullopt};
    // The doubled backslashes reach the fake git as text, and it turns them into bytes. The
    // failure of several lines shows the steps taken with git's message: surrounding space and
    // blank lines go, the first line follows the prefix, later lines are indented by two spaces,
    // and the line with an escape character is quoted on its own while "error: a" stays plain.
    const std::vector<GitCase> cases{
        {"output, trimmed", {"git", "--", "out", "\\n  caf\\xc3\\xa9 \\n"}, 0, "caf\xc3\xa9\n", ""},
        {"no output", {"git", "--", "exit", "0"}, 0, "\n", ""},
        {"UTF-8 argument",
         {"git", "--", "out", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93"},
         0,
         "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93\n",
         ""},
        {"without --", {"git", "out", "plain"}, 0, "plain\n", ""},
        {"subcommand names as arguments", {"git", "--", "out", "push"}, 0, "push\n", ""},
        {"failure",
         {"git", "--", "out", "ignored", "err", "fatal:\\x20no\\n", "exit", "128"},
         1,
         "",
         "qev-sync: git failed: fatal: no\n"},
        {"failure of several lines, one escaped",
         {"git", "--", "err", "\\n\\x20\\x20error:\\x20a\\x20\\x20\\r\\n\\nhint:\\x20b\\x1b[31m\\n", "exit", "1"},
         1,
         "",
         "qev-sync: git failed: error: a\n  \"hint: b\\u{1b}[31m\"\n"},
        {"time limit with decimals", {"git", "--timeout", "0.25", "--", "sleep", "20000"}, 1, "",
         "qev-sync: git failed: git took longer than 0.25 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto finished = qev_sync(c.args);
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, c.err);
    }
}

TEST_F(Cli, GitThatCannotStartIsASpawnFailure) {
    // PATH names one empty directory, so no git can be found on it, neither a real one nor the
    // fake.
    TempDir empty;
    ScopedEnv path{"PATH", text_of(empty.path())};
    auto finished = qev_sync({"git", "--", "status"});
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "qev-sync: git failed: git could not be started\n");
}

// ---- Signals -------------------------------------------------------------------------

#ifndef _WIN32

// The fourth field of /proc/PID/stat, after the parenthesised name.
pid_t parent_of(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself contain spaces and parentheses, so the search
    // starts from the last ")". From "12 (a) b) S 7" it leaves "S 7", and the two reads below take
    // the state and then the parent's pid.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

struct SignalCase {
    int sig;
    Args args;
};

TEST_F(Cli, SignalsEndGitRecordNothingAndExitWith128PlusTheSignal) {
    const fs::path git_pid = root / "git.pid";
    const fs::path helper_pid = root / "helper.pid";
    // git writes its own pid, starts a helper that writes another, and both sleep for a minute.
    // That is well past the 20 seconds allowed below, so a run that ends in time was ended by the
    // signal and not by git finishing.
    ScopedEnv sleeper{"FAKE_GIT_SCRIPT",
                      "pid " + text_of(git_pid) + " helper 60000 " + text_of(helper_pid) + " sleep 60000"};
    const SignalCase cases[] = {
        {SIGINT, {"git", "--", "status"}},
        {SIGTERM, {"push", "main", "-C", text_of(work)}},
        {SIGHUP, {"sync", "main", "-C", text_of(work)}},
        {SIGTERM, {"recover", "-C", text_of(work)}},
    };
    // Looks like a rebase left half done. Without it recover would find nothing to abort and would
    // end before any git ran that a signal could interrupt.
    fs::create_directories(work / ".git" / "rebase-merge");
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        // A pid file left by the previous case would be read at once and name a process that has
        // already ended.
        fs::remove(git_pid);
        fs::remove(helper_pid);
        auto child = qev::platform::Child::spawn({.program = QEV_SYNC_PROGRAM, .args = c.args});
        ASSERT_TRUE(child.has_value());
        pid_t git = qev::test::pid_in_file(git_pid);
        pid_t helper = qev::test::pid_in_file(helper_pid);
        ASSERT_GT(git, 0) << "git never ran";
        ASSERT_GT(helper, 0) << "git's helper never ran";
        auto start = std::chrono::steady_clock::now();
        // The process to signal is looked up as the parent of the git just seen running. Sending
        // only after both pid files exist makes sure that the signal arrives while git and its
        // helper are at work.
        ASSERT_EQ(::kill(parent_of(git), c.sig), 0);
        auto finished = child->wait();
        ASSERT_TRUE(finished.has_value());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "qev-sync waited for git";
        // The shell's convention for a process ended by a signal: SIGINT, number 2, gives 130.
        EXPECT_EQ(finished->exit_code, 128 + c.sig);
        EXPECT_EQ(finished->err, "");
        EXPECT_TRUE(qev::test::process_ended(git)) << "git " << git << " outlived qev-sync";
        // git must be gone by the time qev-sync has exited, as the line above checks at once. Its
        // helper is a process further away and gets up to ten seconds to disappear.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!qev::test::process_ended(helper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(qev::test::process_ended(helper)) << "git's helper " << helper << " outlived qev-sync";
        // The fixture starts without this file and none of the cases may write it, so it does not
        // have to be removed between them.
        EXPECT_FALSE(fs::exists(home / "settings.json")) << "a stopped run recorded an outcome";
    }
}

// ---- Launched as launchers leave a process -------------------------------------------

// qev-sync started as a launcher can leave its process: signals ignored
// (SIG_IGN survives exec) and standard output a file, closed, or a pipe
// whose reader is gone. fork and exec rather than Child::spawn, which gives
// its children default signals and pipes of its own. Standard error goes to
// a file.
class Launched {
public:
    // Tags for the two kinds of standard output that have no path. A path in the variant means a
    // file to be opened for writing.
    struct Closed {};
    struct UnreadPipe {};
    using Output = std::variant<fs::path, Closed, UnreadPipe>;

    Launched(const Args& args, const std::vector<int>& ignored, const Output& out, const fs::path& err)
        : out_(out), err_(err) {
        // Stays -1 on purpose for Closed. For the other two kinds -1 means that opening failed,
        // which is reported below before anything is forked.
        int out_fd = -1;
        if (const auto* file = std::get_if<fs::path>(&out)) {
            // Close-on-exec keeps this descriptor itself out of the launched program. The copy
            // that dup2 makes as standard output does not inherit the flag and so survives the
            // exec.
            out_fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else if (std::holds_alternative<UnreadPipe>(out)) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) == 0) {
                ::close(ends[0]);
                // The read end has just been closed, so a write into this end fails from the first
                // byte on.
                out_fd = ends[1];
            }
        }
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if ((out_fd < 0 && !std::holds_alternative<Closed>(out)) || err_fd < 0) {
            throw std::system_error(errno, std::generic_category(), "launch");
        }
        std::vector<std::string> words{QEV_SYNC_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        // The argument array is complete before the fork, as allocating memory is not allowed in
        // the child. It points into the strings of words, which must therefore not change or go
        // away before the exec.
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls from here to exec.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            // Set in the child, after the fork, so that the test process keeps its own handling of
            // these signals.
            for (int sig : ignored) ::sigaction(sig, &ignore, nullptr);
            if (out_fd >= 0) {
                ::dup2(out_fd, STDOUT_FILENO);
            } else {
                ::close(STDOUT_FILENO);
            }
            ::dup2(err_fd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The parent's copies are closed whether or not the fork worked; the child has its own.
        if (out_fd >= 0) ::close(out_fd);
        ::close(err_fd);
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    }

    // Cleans up after a test that left early, for instance through a failed assertion: the process
    // is killed and then reaped, so that no zombie stays. After wait() the pid is -1 and nothing
    // is done.
    ~Launched() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Launched(const Launched&) = delete;
    Launched& operator=(const Launched&) = delete;

    pid_t pid() const { return pid_; }

    // A process ended by a signal reports 128 + its number, as a shell does.
    qev::platform::Finished wait() {
        int status = 0;
        // The pid is given up before the wait, so the destructor can neither signal nor reap a
        // number the system may have handed to another process. It also means that wait() can be
        // called once only.
        if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
        qev::platform::Finished finished;
        finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Just an ordinary file is read back. /dev/full is a path as well, but reading it yields
        // zero bytes without end.
        if (const auto* file = std::get_if<fs::path>(&out_); file && fs::is_regular_file(*file)) {
            finished.out = read_text(*file);
        }
        finished.err = read_text(err_);
        return finished;
    }

private:
    Output out_;
    fs::path err_;
    pid_t pid_ = -1;
};

struct LaunchCase {
    const char* name;
    std::vector<int> ignored;
    int sent;  // once git runs; 0 for none
    int git_ms;  // how long git runs before it prints "hello"
    int exit_code;
    std::string out;
};

// A launcher's SIGCHLD ignored would let the system reap git before the
// runner sees how it ended; a signal the launcher ignored on purpose (nohup,
// a script's background job) must not stop the run; one it did not ignore
// still does.
TEST_F(Cli, SignalsAsTheLauncherLeftThem) {
    const fs::path git_pid = root / "git.pid";
    // git runs long enough for a watched signal to stop the run before git
    // ends; where the run must be stopped, git outlasts any delay in sending.
    const std::vector<LaunchCase> cases{
        {"SIGCHLD ignored", {SIGCHLD}, 0, 0, 0, "hello\n"},
        {"SIGHUP ignored, then sent", {SIGHUP}, SIGHUP, 1500, 0, "hello\n"},
        {"SIGINT ignored, then sent", {SIGINT}, SIGINT, 1500, 0, "hello\n"},
        {"SIGINT ignored, SIGTERM sent", {SIGINT}, SIGTERM, 60000, 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(git_pid);
        // git prints "hello" only after its sleep, so the word in the output shows that the run
        // went through to its end, and an empty output that it was stopped.
        ScopedEnv behaviour{"FAKE_GIT_SCRIPT",
                         "pid " + text_of(git_pid) + " sleep " + std::to_string(c.git_ms) + " out hello"};
        Launched launched({"git", "--", "status"}, c.ignored, root / "out", root / "err");
        ASSERT_GT(qev::test::pid_in_file(git_pid), 0) << "git never ran";
        // The pid file has just shown that git is running. A signal sent any sooner could arrive
        // before qev-sync had started it.
        if (c.sent != 0) {
            ASSERT_EQ(::kill(launched.pid(), c.sent), 0);
        }
        auto finished = launched.wait();
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.out, c.out);
        EXPECT_EQ(finished.err, "");
    }
}

struct OutputCase {
    const char* name;
    Launched::Output out;
    std::vector<int> ignored;
    // The errno value whose message must appear in the complaint.
    int error;
};

// What a script reads would be cut short: the run fails, and says so.
TEST_F(Cli, OutputThatCannotBeWrittenIsAFailure) {
    // Three ways for a write to fail, each with its own error: /dev/full answers as a full disk
    // does, a closed descriptor is a bad one, and a pipe without a reader gives EPIPE. The last
    // needs SIGPIPE ignored, since the signal would otherwise end the process before it could
    // report anything.
    const std::vector<OutputCase> ways{
        {"a full disk", fs::path("/dev/full"), {}, ENOSPC},
        {"standard output closed", Launched::Closed{}, {}, EBADF},
        {"a pipe nobody reads, SIGPIPE ignored", Launched::UnreadPipe{}, {SIGPIPE}, EPIPE},
    };
    const std::vector<Args> commands{
        {"git", "--", "out", "hello"},
        // More than a stdio buffer, so that writing fails before the end.
        {"git", "--", "flood-out", "200000"},
        {"status"},
        {"status", "--json"},
        {"paths"},
        {"recover", "-C", text_of(work)},
        {"--version"},
        {"--help"},
    };
    // With the script variable unset the fake git acts on its arguments, which "out" and
    // "flood-out" in the commands above rely on.
    ScopedEnv from_args{"FAKE_GIT_SCRIPT", std::nullopt};
    for (const auto& way : ways) {
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(way.name) + ": " + ::testing::PrintToString(args));
            // The temporary starts the program and waits for it within one expression. Exit code
            // and message are the same for every pair, whatever the command was about to print.
            auto finished = Launched(args, way.ignored, way.out, root / "err").wait();
            EXPECT_EQ(finished.exit_code, 74);
            EXPECT_EQ(finished.err,
                      "qev-sync: cannot write output: " + std::generic_category().message(way.error) + "\n");
        }
    }
}

#else

// Wine turns a Linux SIGINT to one of its processes into Ctrl-C, the only
// console event it can deliver; the host does the sending, as nothing under
// Wine can send a Linux signal. Ctrl-Break and closing the console cannot be
// raised here.
TEST_F(Cli, CtrlCEndsGitRecordsNothingAndExitsWith130) {
    if (!qev::platform::env_get("QEV_HOST_GIT_PORT")) GTEST_SKIP() << "needs Wine and its host broker";
    const fs::path helper_pid = root / "helper.pid";
    ScopedEnv sleeper{"FAKE_GIT_SCRIPT", "helper 60000 " + text_of(helper_pid) + " sleep 60000"};
    auto child = qev::platform::Child::spawn({.program = QEV_SYNC_PROGRAM, .args = {"push", "main", "-C", text_of(work)}});
    ASSERT_TRUE(child.has_value());
    // git is what starts the helper, so a pid in this file also shows that the push is under way
    // when Ctrl-C is sent.
    const int helper = qev::test::pid_in_file(helper_pid);
    ASSERT_GT(helper, 0) << "git never ran";
    // The work directory's name is this test's own: no other qev-sync has it.
    auto sent = qev::host::ask_broker({"signal", std::to_string(SIGINT), "qev-sync.exe", text_of(root.path().filename())});
    ASSERT_EQ(sent.code, 0) << sent.err;
    auto finished = child->wait();
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->exit_code, 130);
    EXPECT_EQ(finished->err, "");
    EXPECT_TRUE(qev::test::process_gone(static_cast<DWORD>(helper))) << "git's helper outlived qev-sync";
    EXPECT_FALSE(fs::exists(home / "settings.json")) << "a stopped run recorded an outcome";
}

#endif

// ---- push, pull, sync -----------------------------------------------------------------

struct BranchCase {
    const char* name;
    Args args;
    const char* script;
    int exit_code;
    std::string err;
    std::vector<Args> runs;  // with "-C" and the work directory put first
};

TEST_F(Cli, PushPullAndSyncRunTheLibrarysGitCommands) {
    const std::string push_denied = "qev-sync: push failed: denied\n";
    const std::string pull_denied = "qev-sync: pull failed: denied\n";
    const Args push{"push", "origin", "main"};
    const Args stash{"stash", "--include-untracked"};
    const Args fetch{"fetch", "origin", "main"};
    // During a rebase "theirs" is the side of the commits being replayed. With this option a
    // conflict is settled in favour of the local work and not of the remote's.
    const Args rebase{"rebase", "-X", "theirs", "origin/main"};
    // Limits that leave the steps before the one that hangs time to run
    // under Wine, where a process takes long to start.
    const std::vector<BranchCase> cases{
        {"push", {"push", "main"}, "exit 0", 0, "", {push}},
        {"push fails", {"push", "main"}, "err denied exit 1", 1, push_denied, {push}},
        {"push past its time limit", {"push", "main", "--timeout", "3"}, "sleep 20000", 1,
         "qev-sync: push failed: git push took longer than 3 s\n", {push}},
        {"pull", {"pull", "main"}, "exit 0", 0, "", {stash, fetch, rebase}},
        {"pull whose fetch fails", {"pull", "main"}, "err denied exit 1", 1, pull_denied, {stash, fetch}},
        {"pull whose fetch takes too long", {"pull", "main", "--timeout", "3"}, "if-arg fetch sleep 20000", 1,
         "qev-sync: pull failed: git fetch took longer than 3 s\n", {stash, fetch}},
        {"pull whose rebase takes too long", {"pull", "main", "--timeout", "3"}, "if-arg rebase sleep 20000", 1,
         "qev-sync: pull failed: git rebase took longer than 3 s\n", {stash, fetch, rebase}},
        {"sync", {"sync", "main"}, "exit 0", 0, "", {stash, fetch, rebase, push}},
        {"sync whose pull fails does not push", {"sync", "main"}, "err denied exit 1", 1, pull_denied,
         {stash, fetch}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps growing from run to run, so it is removed for the comparison below to see
        // this case's commands alone.
        fs::remove(log);
        // A failure's retry time would hold the next case's sync back.
        fs::remove(home / "settings.json");
        ScopedEnv behaviour{"FAKE_GIT_SCRIPT", c.script};
        Args args = c.args;
        // The directory is added behind the branch, which also shows that options are accepted
        // after it.
        args.insert(args.end(), {"-C", text_of(work)});
        auto finished = qev_sync(args);
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.out, "");
        // Standard error is a pipe here: no status line may appear on it.
        EXPECT_EQ(finished.err, c.err);
        std::vector<Args> expected;
        for (const auto& run : c.runs) {
            Args full{"-C", text_of(work)};
            full.insert(full.end(), run.begin(), run.end());
            expected.push_back(full);
        }
        // The runs are compared as a complete, ordered list. A git command too many, one missing
        // or two swapped fail the case just as wrong arguments do.
        EXPECT_EQ(logged_runs(log), expected);
    }
}

// The command syncs again and again, so a remote that is gone must show in
// the record also when the fetch is what found it.
TEST_F(Cli, PullAndSyncRecordAMissingRemoteTheFetchFound) {
    // Only the run that has fetch among its arguments fails, so the stash before it succeeds and
    // the missing remote is found by the fetch and not by a push.
    ScopedEnv behaviour{"FAKE_GIT_SCRIPT", "if-arg fetch err remote:\\x20Repository\\x20not\\x20found. exit 128"};
    for (std::string sub : {"pull", "sync"}) {
        SCOPED_TRACE(sub);
        fs::remove(home / "settings.json");
        auto finished = qev_sync({sub, "main", "-C", text_of(work)});
        EXPECT_EQ(finished.exit_code, 1) << finished.err;
        qev::SyncSettings record = qev::load_sync_settings();
        EXPECT_EQ(record.state, qev::SyncState::Failing);
        EXPECT_EQ(record.last_failure_reason, "remote-404");
        // The missing remote shows in the state and the reason, while the count of failures in a
        // row stays at 0.
        EXPECT_EQ(record.consecutive_failures, 0u);
    }
}

TEST_F(Cli, DirectoryDefaultsToTheCurrentOne) {
    auto finished = qev_sync({"push", "main"});
    EXPECT_EQ(finished.exit_code, 0);
    // The default directory is passed on explicitly as ".". git_run does not serve here, as it
    // puts the work directory in that place.
    EXPECT_EQ(logged_runs(log), (std::vector<Args>{{"-C", ".", "push", "origin", "main"}}));
}

TEST_F(Cli, BranchThatLooksLikeAnOptionIsRefusedBeforeGitRuns) {
    for (std::string sub : {"push", "pull", "sync"}) {
        SCOPED_TRACE(sub);
        // The "--" ends the options, so the text reaches qev-sync as a branch name. Without it the
        // case would test the refusal of an unknown option.
        auto finished = qev_sync({sub, "-C", text_of(work), "--", "--upload-pack=touch x"});
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_EQ(finished.out, "");
        EXPECT_EQ(finished.err,
                  "qev-sync: invalid branch name \"--upload-pack=touch x\": a branch name cannot begin "
                  "with \"-\"\n");
    }
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

// git would read "+main" as a forced push, "main:master" as a fetch into another branch.
TEST_F(Cli, BranchThatGitWouldReadAsARefspecIsRefusedBeforeGitRuns) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"+main", "a branch name cannot begin with \"+\""},
        {"main:master", "a branch name cannot contain \":\""},
    };
    for (std::string sub : {"push", "pull", "sync"}) {
        // Each name is tried with each subcommand, and the message must be the same for the three
        // of them.
        for (const auto& [branch, reason] : cases) {
            SCOPED_TRACE(sub + " " + branch);
            auto finished = qev_sync({sub, branch, "-C", text_of(work)});
            EXPECT_EQ(finished.exit_code, 2);
            EXPECT_EQ(finished.out, "");
            EXPECT_EQ(finished.err, "qev-sync: invalid branch name \"" + branch + "\": " + reason + "\n");
        }
    }
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

TEST_F(Cli, SyncWaitsForTheRetryTimeUnlessForced) {
    std::string retry = in_an_hour();
    write_record("{\"state\": \"enabled\", \"consecutive_failures\": 3, \"next_retry_after_ts\": \"" + retry +
                 "\"}");
    auto waiting = qev_sync({"sync", "main", "-C", text_of(work)});
    // Exit code 75 tells a script that this is a matter of waiting, unlike the 1 of a failed sync
    // or the 2 of bad usage.
    EXPECT_EQ(waiting.exit_code, 75);
    EXPECT_EQ(waiting.out, "");
    EXPECT_TRUE(std::regex_match(waiting.err,
                                 std::regex("qev-sync: next sync attempt not before " + retry +
                                            " \\(in (1h 0m|59m [0-9]+s)\\); --force syncs now\n")))
        << waiting.err;
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";

    auto forced = qev_sync({"sync", "main", "-C", text_of(work), "--force"});
    EXPECT_EQ(forced.exit_code, 0);
    EXPECT_EQ(forced.err, "");
    // The four commands of a complete sync: stash, fetch, rebase and push. The retry time in the
    // record did not stop any of them.
    EXPECT_EQ(logged_runs(log).size(), 4u);
}

TEST_F(Cli, SyncRunsOnceTheRetryTimeHasComeOrCannotBeRead) {
    // A time long past, a word that is no time, and an empty text. None of them may hold a sync
    // back, or a damaged record would stop it for good.
    for (std::string retry : {"2000-01-01T00:00:00Z", "soon", ""}) {
        SCOPED_TRACE(retry);
        fs::remove(log);
        // Writes the file anew, so whatever the previous sync stored in it does not carry over
        // into this round.
        write_record("{\"next_retry_after_ts\": \"" + retry + "\"}");
        auto finished = qev_sync({"sync", "main", "-C", text_of(work)});
        EXPECT_EQ(finished.exit_code, 0);
        EXPECT_EQ(finished.err, "");
        EXPECT_EQ(logged_runs(log).size(), 4u);
    }
}

// ---- recover ---------------------------------------------------------------------------

TEST_F(Cli, RecoverSaysWhetherARebaseWasAborted) {
    // The work directory has no .git at all here. Having nothing to recover counts as success, and
    // it is found out without starting git.
    auto nothing = qev_sync({"recover", "-C", text_of(work)});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(nothing.out, "no interrupted rebase\n");
    EXPECT_EQ(nothing.err, "");
    EXPECT_TRUE(logged_runs(log).empty());

    // An empty directory of this name is enough to be taken for an interrupted rebase. The fake
    // git leaves it where it is, as it only logs the abort.
    fs::create_directories(work / ".git" / "rebase-merge");
    auto aborted = qev_sync({"recover", "-C", text_of(work)});
    EXPECT_EQ(aborted.exit_code, 0);
    EXPECT_EQ(aborted.out, "aborted an interrupted rebase\n");
    EXPECT_EQ(aborted.err, "");
    // Exactly one git run: the abort, with no other git command before or after it.
    EXPECT_EQ(logged_runs(log), (std::vector<Args>{git_run({"rebase", "--abort"})}));
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 1u);
}

// ---- status and paths --------------------------------------------------------------------

TEST_F(Cli, StatusJsonIsTheRecordInTheFilesLayout) {
    // No settings file exists yet. The output still lists each member, with null or a default for
    // what is not known, so that a script need not test whether one is there.
    auto empty = qev_sync({"status", "--json"});
    EXPECT_EQ(empty.exit_code, 0);
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.out,
              "{\n"
              "  \"state\": \"unset\",\n"
              "  \"remote_url\": null,\n"
              "  \"last_prompted_ts\": null,\n"
              "  \"remind_after_ts\": null,\n"
              "  \"acked_ts\": null,\n"
              "  \"consecutive_failures\": 0,\n"
              "  \"recovered_aborts\": 0,\n"
              "  \"last_failure_ts\": null,\n"
              "  \"last_failure_reason\": null,\n"
              "  \"next_retry_after_ts\": null\n"
              "}\n");

    write_record(R"({"next_retry_after_ts": "2025-01-31T23:04:30Z", "state": "failing",
        "remote_url": "https://example.invalid/r\u00e9po.git", "consecutive_failures": 2,
        "last_failure_ts": "2025-01-31T23:03:30Z", "last_failure_reason": "nonzero: fatal: \"x\"\nline 2",
        "recovered_aborts": 1})");
    auto full = qev_sync({"status", "--json"});
    EXPECT_EQ(full.exit_code, 0);
    EXPECT_EQ(full.out,
              "{\n"
              "  \"state\": \"failing\",\n"
              "  \"remote_url\": \"https://example.invalid/r\xc3\xa9po.git\",\n"
              "  \"last_prompted_ts\": null,\n"
              "  \"remind_after_ts\": null,\n"
              "  \"acked_ts\": null,\n"
              "  \"consecutive_failures\": 2,\n"
              "  \"recovered_aborts\": 1,\n"
              "  \"last_failure_ts\": \"2025-01-31T23:03:30Z\",\n"
              "  \"last_failure_reason\": \"nonzero: fatal: \\\"x\\\"\\nline 2\",\n"
              "  \"next_retry_after_ts\": \"2025-01-31T23:04:30Z\"\n"
              "}\n");
}

TEST_F(Cli, StatusSummaryForPeople) {
    // The times are measured against the real clock, so the age and the time left are matched as
    // patterns. The fixed texts are covered by the CliText tests further down, which pass in their
    // own clock.
    std::string retry = in_an_hour();
    write_record(R"({"state": "enabled", "consecutive_failures": 1, "last_failure_ts": "2000-01-01T00:00:00Z",
        "last_failure_reason": "timeout", "next_retry_after_ts": ")" + retry + "\"}");
    auto finished = qev_sync({"status"});
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, "");
    EXPECT_TRUE(std::regex_match(
        finished.out,
        std::regex("state:             enabled\n"
                   "failures in a row: 1\n"
                   "last failure:      2000-01-01T00:00:00Z \\([0-9]+d [0-9]+h ago\\)\n"
                   "failure reason:    timeout\n"
                   "next retry:        " + retry + " \\(in (1h 0m|59m [0-9]+s)\\)\n"
                   "recovered aborts:  0\n"
                   "settings file:     [^\n]+\n")))
        << finished.out;
    // The pattern above takes any path, because the characters of a real one could have a meaning
    // in a regular expression. Its exact text is checked here instead.
    EXPECT_NE(finished.out.find("settings file:     " + text_of(home / "settings.json") + "\n"), std::string::npos);
}

TEST_F(Cli, PathsNamesTheHomeAndTheSettingsFile) {
    auto finished = qev_sync({"paths"});
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(finished.out, "home: " + text_of(home) + "\nsettings: " + text_of(home / "settings.json") + "\n");
    // The fixture creates the work directory only, so this one must have been made by the command
    // just run.
    EXPECT_TRUE(fs::is_directory(home)) << "the home directory is made when missing";
}

#ifdef _WIN32
TEST_F(Cli, NonAsciiTextReachesAConsoleIntact) {
    // A console reads bytes in its code page (437 here), not as UTF-8:
    // "Jos\xC3\xA9" sent as bytes shows as "Jos\u251C\u2310". Through a pipe
    // the same text stays UTF-8 bytes.
    const fs::path jose = root.path() / qev::platform::path_from_text("Jos\xC3\xA9");
    ScopedEnv own_home{"QEV_HOME", text_of(jose)};
    const std::string paths = "home: " + text_of(jose) + "\nsettings: " + text_of(jose / "settings.json") + "\n";
    struct Case {
        Args args;
        int exit_code;
        std::string screens;  // standard output's, "--", standard error's
    };
    const Case cases[] = {
        {{"paths"}, 0, paths + "--\n"},
        {{"\xE6\x97\xA5\xE6\x9C\xAC"}, 2,
         "--\nqev-sync: unknown subcommand: \xE6\x97\xA5\xE6\x9C\xAC\nRun 'qev-sync --help' for usage.\n"},
    };
    for (const auto& [args, exit_code, screens] : cases) {
        // Spawning qev-sync directly would give it pipes. The console host takes the program and
        // its arguments, runs it on a console, and prints what the screens show.
        Args host_args{QEV_SYNC_PROGRAM};
        host_args.insert(host_args.end(), args.begin(), args.end());
        auto host = qev::platform::Child::spawn({.program = QEV_CONSOLE_HOST, .args = host_args});
        ASSERT_TRUE(host) << host.error().message();
        auto shown = host->wait();
        ASSERT_TRUE(shown) << shown.error().message();
        EXPECT_EQ(shown->exit_code, exit_code) << shown->err;
        EXPECT_EQ(shown->out, screens);
    }
    EXPECT_EQ(qev_sync({"paths"}).out, paths);
}

TEST(CliProgram, DeclaresItselfLongPathAware) {
    // Without it Windows holds the program's paths to 260 characters,
    // whatever the system allows.
    HMODULE program = LoadLibraryExW(qev::platform::path_from_text(QEV_SYNC_PROGRAM).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << GetLastError();
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    std::string manifest;
    // Without the resource the manifest stays empty, and the expectation at the end fails with a
    // readable message.
    if (found != nullptr) {
        const auto* bytes = static_cast<const char*>(LockResource(LoadResource(program, found)));
        // Copied before FreeLibrary, as the bytes belong to the loaded module and are gone once it
        // is released.
        manifest.assign(bytes, SizeofResource(program, found));
    }
    FreeLibrary(program);
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
}
#endif

// ---- The library's stops ------------------------------------------------------------------

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Threads whose stacks (the stack limit) do not fit in the address space
// the process may have: the first thread qev-sync starts cannot start. A
// fault of the program's, not of its use, and no temporary one.
TEST_F(Cli, ThreadThatCannotStartIsAnInternalFailure) {
    // The limits are in units of 1024 bytes: a stack of about 4 GB against an address space of
    // about 1 GB. A new thread's stack is sized by the stack limit, so it cannot be mapped. Code
    // 99 marks a machine that does not permit these limits, and exec then puts qev-sync in the
    // shell's place with the limits kept.
    auto child = qev::platform::Child::spawn(
        {.program = "/bin/sh",
         .args = {"-c", "ulimit -s 4000000 && ulimit -v 1000000 || exit 99; exec \"$0\" \"$@\"", QEV_SYNC_PROGRAM,
                  "push", "main", "-C", text_of(work)}});
    ASSERT_TRUE(child);
    auto finished = child->wait();
    ASSERT_TRUE(finished);
    if (finished->exit_code == 99) GTEST_SKIP() << "the limits cannot be set here";
    EXPECT_EQ(finished->exit_code, 70) << finished->err;
    EXPECT_TRUE(finished->err.starts_with("qev-sync: ")) << finished->err;
    // One newline in the output means one line of message, with no trace or second report after
    // it.
    EXPECT_EQ(std::count(finished->err.begin(), finished->err.end(), '\n'), 1) << finished->err;
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}
#endif

TEST_F(Cli, HomeThatCannotBeMadeIsOneLineAndExitTwo) {
    // A directory below a regular file cannot be made by anyone. Taking away permissions instead
    // would not stop a test that runs as root.
    write_text(root / "a-file", "");
    ScopedEnv unusable{"QEV_HOME", text_of(root / "a-file" / "home")};
    for (Args args : std::vector<Args>{{"paths"}, {"status"}, {"status", "--json"}, {"sync", "main"},
                                       {"push", "main"}, {"pull", "main"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto finished = qev_sync(args);
        EXPECT_EQ(finished.exit_code, 2);
        EXPECT_EQ(finished.out, "");
        // Only the beginning is compared, since the rest of the line carries the system's own
        // reason and differs between platforms.
        EXPECT_TRUE(finished.err.starts_with("qev-sync: Failed to create QEV_HOME directory: ")) << finished.err;
        EXPECT_EQ(std::count(finished.err.begin(), finished.err.end(), '\n'), 1) << finished.err;
    }
    // The stop comes first: nothing was pushed, stashed or rebased.
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

// ---- Against real repositories ----------------------------------------------------------------

class CliRealGit : public ::testing::Test, protected qev::test::GitSandbox {
protected:
    // The sandbox provides two clones, a and b, that share one remote, and the name of their
    // branch. In the tests below a push from b plays the part of somebody else's work. Skipping
    // here also skips the body of the test, which could do nothing without git.
    void SetUp() override {
        if (!qev::roundtrip::git_available()) GTEST_SKIP() << "no git on PATH";
        create();
    }
};

// A mistyped or relative QEV_HOME inside the clone: the pull would put the
// tool's settings.json into git's stash. Refused before git changes
// anything; a home git ignores is left alone by git and is no problem.
TEST_F(CliRealGit, HomeInsideTheWorkTreeIsRefusedUnlessIgnored) {
    const fs::path inside = a / "qev-home";
    ScopedEnv home{"QEV_HOME", text_of(inside)};
    fs::create_directories(inside);
    write_text(inside / "settings.json", "{\"theme\": \"dark\"}");
    // Gives the remote a commit that a lacks. Only then does a's newest commit, still "base"
    // below, show that the refused pull and sync changed nothing.
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    for (std::string sub : {"push", "pull", "sync"}) {
        SCOPED_TRACE(sub);
        auto refused = qev_sync({sub, branch, "-C", text_of(a)});
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(refused.err.starts_with("qev-sync: the home directory ")) << refused.err;
        EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    }
    EXPECT_EQ(read_text(inside / "settings.json"), "{\"theme\": \"dark\"}");
    EXPECT_EQ(git(a, {"stash", "list"}), "");
    EXPECT_EQ(git(a, {"log", "-1", "--format=%s"}), "base") << "the pull went on";

    // Ignores the home through the clone's private exclude file, so the work tree itself does not
    // change and needs no commit.
    write_text(a / ".git" / "info" / "exclude", "qev-home/\n");
    auto pulled = qev_sync({"pull", branch, "-C", text_of(a)});
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(git(a, {"log", "-1", "--format=%s"}), "b first");
    EXPECT_EQ(git(a, {"stash", "list"}), "");
    // The theme is not part of the sync record; it has to survive the pull even though the file
    // lies inside the work tree.
    EXPECT_NE(read_text(inside / "settings.json").find("\"theme\": \"dark\""), std::string::npos);
}

TEST_F(CliRealGit, RoundTripThroughTheCommand) {
    auto head = qev_sync({"git", "--", "-C", text_of(a), "symbolic-ref", "--short", "HEAD"});
    EXPECT_EQ(head.exit_code, 0);
    EXPECT_EQ(head.out, branch + "\n");

    commit(a, "alpha.txt", "from A\n", "add alpha");
    auto pushed = qev_sync({"push", branch, "-C", text_of(a)});
    EXPECT_EQ(pushed.exit_code, 0) << pushed.err;
    // The two outputs are joined so that one comparison shows both to be empty.
    EXPECT_EQ(pushed.out + pushed.err, "");
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", branch}), "add alpha");

    auto pulled = qev_sync({"pull", branch, "-C", text_of(b)});
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    EXPECT_EQ(pulled.out + pulled.err, "");
    EXPECT_EQ(read_text(b / "alpha.txt"), "from A\n");

    commit(b, "beta.txt", "from B\n", "add beta");
    auto synced = qev_sync({"sync", branch, "-C", text_of(b)});
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", branch}), "add beta");
    // After three runs without a failure the record is equal to one that was never written to.
    EXPECT_EQ(qev::load_sync_settings(), qev::SyncSettings{});
}

TEST_F(CliRealGit, RejectedPushSetsABackoffThatSyncWaitsForOrForces) {
    commit(b, "b.txt", "b\n", "b first");
    git(b, {"push", "origin", branch});
    // This commit starts from the old base while the remote has already moved on with b's, so
    // pushing it is not a fast-forward and git refuses.
    commit(a, "a.txt", "a\n", "a behind");

    auto rejected = qev_sync({"push", branch, "-C", text_of(a)});
    EXPECT_EQ(rejected.exit_code, 1);
    // git's several lines, the first after the prefix, the others indented.
    EXPECT_TRUE(rejected.err.starts_with("qev-sync: push failed: To ")) << rejected.err;
    // git's own line begins with one space and the indent adds two, which makes the three looked
    // for here.
    EXPECT_NE(rejected.err.find("\n   ! [rejected]"), std::string::npos) << rejected.err;
    EXPECT_TRUE(rejected.err.ends_with("\n")) << rejected.err;
    EXPECT_EQ(rejected.err.find("\n\n"), std::string::npos) << rejected.err;

    // What the push recorded, to tell a lost record from a clock that moved.
    const std::string recorded = fs::exists(qev::settings_path()) ? read_text(qev::settings_path()) : "(none)";
    auto waiting = qev_sync({"sync", branch, "-C", text_of(a)});
    EXPECT_EQ(waiting.exit_code, 75) << waiting.err << "settings.json after the push: " << recorded;

    // The forced sync pulls first, which puts a's commit on top of b's, so the same push that was
    // refused before now goes through.
    auto forced = qev_sync({"sync", branch, "-C", text_of(a), "--force"});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_EQ(git(remote, {"log", "-1", "--format=%s", branch}), "a behind");
    // A success clears the count, so the failure recorded by the first push no longer adds to a
    // later one.
    EXPECT_EQ(qev::load_sync_settings().consecutive_failures, 0u);
}

struct CheckedOutCase {
    const char* name;
    Args args;  // -C a is added
    int exit_code;
    std::string err;  // "@" stands for the directory
};

TEST_F(CliRealGit, PullAndSyncRefuseWhenAnotherBranchIsCheckedOut) {
    git(a, {"checkout", "-q", "-b", "other"});
    // The branch check comes before sync's retry time.
    qev::SyncSettings waiting;
    waiting.next_retry_after_ts = in_an_hour();
    // The time lies an hour ahead, so sync would exit with 75 if it looked at the record first.
    // The cases below expect 1 with the message about the branch.
    ASSERT_TRUE(qev::save_sync_settings(waiting));
    const std::string refused = "qev-sync: other is checked out in @, not " + branch + "\n";
    const CheckedOutCase cases[] = {
        {"pull", {"pull", branch}, 1, refused},
        {"sync", {"sync", branch}, 1, refused},
        {"sync --force", {"sync", branch, "--force"}, 1, refused},
        {"push pushes the named branch", {"push", branch}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before each command and compared after it, together with the branch name: neither
        // a refusal nor the push may move what is checked out.
        std::string head = git(a, {"rev-parse", "HEAD"});
        Args args = c.args;
        args.insert(args.end(), {"-C", text_of(a)});
        auto finished = qev_sync(args);
        std::string err = c.err;
        // Only the first "@" is replaced; the error texts in the table have one at most, and the
        // push has none.
        if (auto at = err.find('@'); at != std::string::npos) err.replace(at, 1, text_of(a));
        EXPECT_EQ(finished.exit_code, c.exit_code);
        EXPECT_EQ(finished.err, err);
        EXPECT_EQ(git(a, {"rev-parse", "HEAD"}), head);
        EXPECT_EQ(git(a, {"symbolic-ref", "--short", "HEAD"}), "other");
    }

    // A detached HEAD has no branch name to report, which calls for a message of its own.
    git(a, {"checkout", "-q", "--detach"});
    auto detached = qev_sync({"pull", branch, "-C", text_of(a)});
    EXPECT_EQ(detached.exit_code, 1);
    EXPECT_EQ(detached.err, "qev-sync: HEAD is detached in " + text_of(a) + ", not " + branch + "\n");

    // A watch of a branch that is not there at all: a typo, told at once.
    auto typo = qev_sync({"watch", "mian", "-C", text_of(a)});
    EXPECT_EQ(typo.exit_code, 1);
    EXPECT_EQ(typo.err, "qev-sync: " + text_of(a) + " has no branch mian (HEAD is detached)\n");
}

TEST_F(CliRealGit, PullRepairsARebaseOfTheBranchLeftHalfDone) {
    commit(b, "shared.txt", "one\nfrom b\nthree\n", "b edits two");
    git(b, {"push", "origin", branch});
    commit(a, "shared.txt", "one\nfrom a\nthree\n", "a edits two");
    git(a, {"fetch", "-q", "origin"});
    // Both clones changed the same line, so the rebase must stop with a conflict. If it succeeded
    // there would be nothing left half done and the rest would prove nothing.
    ASSERT_FALSE(run(a, {"rebase", "origin/" + branch}).success());
    auto pulled = qev_sync({"pull", branch, "-C", text_of(a)});
    EXPECT_EQ(pulled.exit_code, 0) << pulled.err;
    // The pull first aborts the leftover rebase and then does its own, in which the local side
    // wins the conflict, so the middle line is a's and not b's.
    EXPECT_EQ(read_text(a / "shared.txt"), "one\nfrom a\nthree\n");
    EXPECT_EQ(qev::load_sync_settings().recovered_aborts, 1u);
}

// The server speaks through POSIX sockets.
#ifndef _WIN32
// A scheduler or a service runs the command for nobody: in a desktop
// session, whose askpass program would show a window, a remote that wants
// credentials must fail at once and say what it wanted.
TEST_F(CliRealGit, CommandsThatSyncAskForNoCredentials) {
    qev::test::LoopbackListener server(qev::test::answer_unauthorized);
    git(a, {"remote", "set-url", "origin", "http://127.0.0.1:" + std::to_string(server.port()) + "/private.git"});
    const fs::path asked = root / "asked";
    const fs::path askpass = root / "askpass";
    // The program notes each question it is asked and answers it. If the file exists at the end,
    // somebody would have been shown a window.
    write_text(askpass, "#!/bin/sh\necho \"$1\" >> '" + text_of(asked) + "'\necho someone\n");
    fs::permissions(askpass, fs::perms::owner_all);
    ScopedEnv git_askpass("GIT_ASKPASS", text_of(askpass));
    ScopedEnv ssh_askpass("SSH_ASKPASS", text_of(askpass));
    // Makes the environment look like a desktop session; ssh takes the display into account when
    // it decides whether to use its askpass program.
    ScopedEnv display("DISPLAY", ":0");
    // The push's failure sets a retry time that sync would wait for.
    for (Args sub : {Args{"push"}, Args{"pull"}, Args{"sync", "--force"}}) {
        SCOPED_TRACE(sub.front());
        sub.insert(sub.end(), {branch, "-C", text_of(a)});
        auto finished = qev_sync(sub);
        EXPECT_EQ(finished.exit_code, 1);
        // This is git's own message, kept in the output. The explanation that qev-sync adds must
        // follow it on a line of its own, hence the newline in the next search.
        EXPECT_NE(finished.err.find("terminal prompts disabled"), std::string::npos) << finished.err;
        EXPECT_NE(finished.err.find("\nqev-sync: origin needs credentials"), std::string::npos) << finished.err;
    }
    EXPECT_FALSE(fs::exists(asked)) << read_text(asked);
}
#endif

TEST_F(Cli, WatchNeedsTheTopOfAWorkTree) {
    auto finished = qev_sync({"watch", "main", "-C", text_of(work)});
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_EQ(finished.out, "");
    EXPECT_EQ(finished.err, "qev-sync: " + text_of(work) + " is not the top of a git work tree\n");
    // The directory is empty, and that is found out without starting git.
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

#ifdef _WIN32
// Windows' own numbers for Ctrl-Break and closing the console, which
// qev-sync adds to 128 in its exit code.
constexpr int sigbreak = 21;
constexpr int sighup = 1;

// The process the test started from `program`: Wine names no parent in a
// shell variable of the host's.
int child_named(const wchar_t* program) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // The size has to be filled in beforehand, as Process32FirstW fails without it.
    PROCESSENTRY32W entry{.dwSize = sizeof(PROCESSENTRY32W)};
    int found = -1;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found < 0; more = Process32NextW(snapshot, &entry)) {
        // The name alone could match a qev-sync that belongs to another test running at the same
        // time, so the parent has to be this process as well. Names are compared without regard to
        // case, as Windows does.
        if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, program) == 0) {
            found = static_cast<int>(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return found;
}
#endif

// `qev-sync watch` as a child, its git runs logged; the shell text `fault`
// runs in each git first (see LoggingGitOnPath). Once its first git has run,
// the watch holds the lock and its pid is known: on POSIX from that git's
// parent.
class Watching {
public:
    // Each git first runs the shell text built here: when watch.pid does not exist yet it writes
    // its parent's pid there, then it runs the given fault. Only the first git after the file was
    // removed writes it, which is why a test that starts several watches has to delete it in
    // between.
    Watching(const fs::path& root, const std::string& branch, const fs::path& dir, const std::string& fault,
             const Args& more = {})
        : root_(root),
          started_(root / "watch.pid"),
          fault_("QEV_GIT_FAULT",
                 "[ -e '" + qev::test::shell_text(started_) + "' ] || { " + write_pid(started_, "$PPID") + "; }; " + fault) {
        // The interval of an hour leaves the first cycle as the only one a timer can start during
        // a test. Any further one must come from a change in the tree.
        Args args{"watch", branch, "-C", text_of(dir), "--json", "--interval", "3600"};
        args.insert(args.end(), more.begin(), more.end());
        auto child = qev::platform::Child::spawn({.program = QEV_SYNC_PROGRAM, .args = std::move(args)});
        if (!child) throw std::system_error(child.error(), "qev-sync watch");
        child_.emplace(std::move(*child));
        // Returns once the first git has written the file. A result that is not positive means no
        // git ran; the tests check for that before they use the pid.
        pid_ = qev::test::pid_in_file(started_);
#ifdef _WIN32
        if (pid_ > 0) pid_ = child_named(L"qev-sync.exe");
#endif
    }
    int pid() const { return pid_; }
    const qev::test::LoggingGitOnPath& git_runs() const { return logging_; }

    // A signal, or on Windows what Ctrl-C (SIGINT), Ctrl-Break (SIGBREAK)
    // or closing the console (SIGHUP) sends. Under Wine the host sends a
    // Linux SIGINT, which Wine turns into Ctrl-C (the root's name is the
    // test's own, so no other qev-sync gets it); the other two come as the
    // console sends them, on a thread started in the watch.
    void send(int sig) {
#ifdef _WIN32
        if (sig != SIGINT) {
            auto sent = qev::platform::Child::spawn(
                {.program = QEV_CONSOLE_EVENT,
                 .args = {std::to_string(pid_), sig == sigbreak ? std::to_string(CTRL_BREAK_EVENT) : std::to_string(CTRL_CLOSE_EVENT)}});
            ASSERT_TRUE(sent.has_value());
            auto finished = sent->wait();
            ASSERT_TRUE(finished.has_value());
            ASSERT_EQ(finished->exit_code, 0) << finished->err;
            return;
        }
        auto sent = qev::host::ask_broker({"signal", std::to_string(sig), "qev-sync.exe", text_of(root_.filename())});
        ASSERT_EQ(sent.code, 0) << sent.err;
#else
        ASSERT_EQ(::kill(pid_, sig), 0);
#endif
    }
    // Ends the watch as a crash or the task manager would, with no chance to
    // clean up.
    void kill() {
#ifdef _WIN32
        child_->terminate_tree();
#else
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
#endif
        (void)wait();
    }

    // For a failure message: the watch ended, with what it said.
    std::string ended_with() {
        // Ends the watch first if it is still running, since waiting for it would otherwise take
        // as long as the watch does. The tests stream this into their assertions, where it is
        // evaluated only when one fails.
        child_->terminate_tree();
        auto finished = wait();
        return "exit " + std::to_string(finished.exit_code) + ", standard error: " + finished.err;
    }
    qev::platform::Finished wait() {
        auto finished = child_->wait();
        if (!finished) throw std::system_error(finished.error(), "qev-sync watch");
        return *finished;
    }

private:
    fs::path root_;
    fs::path started_;
    // The order of these members matters. started_ must exist before fault_, whose text contains
    // it, and the logging and the fault must be in the environment before the child is started. On
    // the way out the child is destroyed before both.
    qev::test::LoggingGitOnPath logging_;
    ScopedEnv fault_;
    std::optional<qev::platform::Child> child_;
    int pid_ = -1;
};

// Waits for the id a hanging git wrote, then for that git to end when
// `ends` (so the watch is idle again).
int git_from(const fs::path& file, bool ends) {
    int pid = qev::test::pid_in_file(file);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Gives up after 30 seconds and returns the pid all the same; the caller finds out from its
    // own checks if that git still runs.
    while (ends && !qev::test::process_ended(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return pid;
}

struct WatchSignalCase {
    int sig;
    const char* name;
    bool during_a_cycle;
};

TEST_F(CliRealGit, WatchEndsOnSignalsWithNoGitLeftAndTheLockFree) {
    const fs::path git_pid = root / "git.pid";
    const WatchSignalCase cases[] = {
        {SIGINT, "SIGINT", false}, {SIGINT, "SIGINT", true},
#ifdef _WIN32
        {sigbreak, "Ctrl-Break", false}, {sighup, "closing the console", false},
        {sigbreak, "Ctrl-Break", true}, {sighup, "closing the console", true},
#else
        {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false}, {SIGTERM, "SIGTERM", true}, {SIGHUP, "SIGHUP", true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.during_a_cycle ? " during a cycle" : " while idle"));
        // The first git of the next watch writes its parent's pid only when this file is missing.
        // Left in place, it would give the pid of the watch that has just ended.
        fs::remove(root / "watch.pid");
        fs::remove(git_pid);
        // Idle: once the first cycle's last git has ended. During a cycle:
        // while its fetch hangs.
        std::string fault = c.during_a_cycle
                                ? "case \" $* \" in *\" fetch \"*) " + write_pid(git_pid) + "; exec sleep 60;; esac"
                                : "case \" $* \" in *\" rev-list \"*) " + write_pid(git_pid) + ";; esac";
        // In the fault above, the spaces around "$*" make the subcommand match as a whole word.
        // With exec, sleep takes the shell's place instead of becoming a child of it that could
        // live on alone.
        Watching watch(root.path(), branch, a, fault);
        ASSERT_GT(watch.pid(), 0) << "the watch ran no git: " << watch.ended_with();
        int git = git_from(git_pid, !c.during_a_cycle);
        ASSERT_GT(git, 0);
        // The last git has ended, but the watch still has to read its result and print the report.
        // The pause lets it settle into waiting before the signal comes.
        if (!c.during_a_cycle) std::this_thread::sleep_for(200ms);
        auto start = std::chrono::steady_clock::now();
        watch.send(c.sig);
        auto finished = watch.wait();
        // Far below the minute the hanging git would take, so a watch that waited for it is caught
        // here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "qev-sync waited for git";
        EXPECT_EQ(finished.exit_code, 128 + c.sig);
        EXPECT_EQ(finished.err, "");
        EXPECT_TRUE(qev::test::hung_git_ended(git)) << "git " << git << " outlived qev-sync";
        // The test asks for the repository's lock itself, which it can get only when the ended
        // watch has let go of it.
        EXPECT_TRUE(qev::try_lock_repository(a)) << "the lock outlived qev-sync";
        // An idle watch has finished one cycle and so has printed exactly one report. During a
        // cycle it is uncertain what was printed, and nothing is expected of it.
        if (!c.during_a_cycle) {
            EXPECT_TRUE(std::regex_match(finished.out, std::regex("\\{\"ts\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z\","
                                                                  "\"status\":\"in-step\",\"branch\":\"" + branch + "\"\\}\n")))
                << finished.out;
        }
    }
}

// A tree swapped for a copy (two renames microseconds apart) or deleted
// under a running watch ends it: it must not sync the old tree under its
// new name, nor keep the new one's lock from others. Where the delete stops
// at the lock file the watch holds (the older delete rules, Wine's), it
// goes through once the watch has let go.
TEST_F(CliRealGit, WatchEndsWhenItsTreeIsSwappedOrDeleted) {
    const fs::path git_pid = root / "git.pid";
    const fs::path copy = root / "copy";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"swapped for a copy",
         [&] {
             fs::rename(a, root / "a.old");
             fs::rename(copy, a);
         }},
        {"deleted", [&] { (void)qev::platform::remove_tree(a); }},
    };
    for (const auto& [what, act] : cases) {
        SCOPED_TRACE(what);
        fs::remove(root / "watch.pid");
        fs::remove(git_pid);
        // Made fresh in each round, before the watch starts, so that the swap consists of two
        // renames only and the deleted tree can be replaced afterwards.
        fs::copy(a, copy, fs::copy_options::recursive);
        Watching watch(root.path(), branch, a, "case \" $* \" in *\" rev-list \"*) " + write_pid(git_pid) + ";; esac");
        ASSERT_GT(watch.pid(), 0) << "the watch ran no git: " << watch.ended_with();
        ASSERT_GT(git_from(git_pid, true), 0);
        act();
        auto finished = watch.wait();
        EXPECT_EQ(finished.exit_code, 1);
        EXPECT_NE(finished.err.find("was removed"), std::string::npos) << finished.err;
        // The copy is still there only after the deletion, as the swap has renamed it to a. What
        // may be left of the old tree must now be removable, and the copy then takes its place.
        if (fs::exists(copy)) {
            EXPECT_EQ(qev::platform::remove_tree(a), std::error_code()) << "the watch still holds the tree";
            EXPECT_FALSE(fs::exists(a));
            fs::rename(copy, a);
        }
    }
}

TEST_F(CliRealGit, OneQevSyncAtATimePerRepository) {
    const fs::path git_pid = root / "git.pid";
    Watching watch(root.path(), branch, a, "case \" $* \" in *\" rev-list \"*) " + write_pid(git_pid) + ";; esac");
    // Once the last git of the first cycle has ended the watch is idle. The refusals below
    // therefore come from the lock it holds all the time and not from a git that happens to be
    // running.
    ASSERT_GT(git_from(git_pid, true), 0);
    ASSERT_GT(watch.pid(), 0);
    const std::string held =
        "qev-sync: " + text_of(a) + " is being synced by another qev-sync (pid " + std::to_string(watch.pid()) + ")\n";
    for (Args args : std::vector<Args>{{"watch", branch}, {"sync", branch}, {"push", branch}, {"pull", branch}, {"recover"}}) {
        SCOPED_TRACE(args[0]);
        args.insert(args.end(), {"-C", text_of(a)});
        auto refused = qev_sync(args);
        // The same code as for a sync that has to wait for its retry time: trying again later may
        // succeed.
        EXPECT_EQ(refused.exit_code, 75);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, held);
    }
    auto git_command = qev_sync({"git", "--", "-C", text_of(a), "status", "--short"});
    EXPECT_EQ(git_command.exit_code, 0) << "qev-sync git takes no lock";

    // A watch that dies leaves no lock behind.
    watch.kill();
    // The killed watch had no chance to clean up. That this sync gets through shows that the lock
    // went away with the process and that nothing has to be removed by hand.
    auto synced = qev_sync({"sync", branch, "-C", text_of(a)});
    EXPECT_EQ(synced.exit_code, 0) << synced.err;
}

// ---- status of a work tree -----------------------------------------------------------------

fs::path last_report_in(const fs::path& dir) { return dir / ".git" / "qev-sync" / "last-report.json"; }

// Waits for the watch's first report to be kept; false when it does not
// come within 30 s.
bool report_kept(const fs::path& dir) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        if (fs::exists(last_report_in(dir))) return true;
    }
    return false;
}

// What `status -C` shows of a work tree at one moment, both ways.
struct FolderShown {
    const char* moment;
    // The human lines' values; last_report is a regular expression.
    std::string watch;
    // Placed inside a larger pattern, so parentheses that belong to the text have to be escaped.
    std::string last_report;
    // The JSON members: the holder's pid, or -1 for null; whether the last
    // report's watch runs, nothing for a null last_report.
    long long watch_pid;
    // Two kinds of no: an empty optional means that no report was kept, false that there is one
    // whose watch has ended.
    std::optional<bool> running;
};

void expect_status(const fs::path& dir, const std::string& branch, const FolderShown& c, long long report_pid) {
    SCOPED_TRACE(c.moment);
    auto people = qev_sync({"status", "-C", text_of(dir)});
    EXPECT_EQ(people.exit_code, 0);
    EXPECT_EQ(people.err, "");
    auto record = qev_sync({"status"});
    EXPECT_TRUE(people.out.starts_with(record.out)) << "the record's lines come first, as they are";
    // Skips the lines of the plain record; the min keeps substr from throwing when the output is
    // shorter than expected. The counted spaces put both values in the record's own column: 6 + 13
    // and 12 + 7 are both 19.
    EXPECT_TRUE(std::regex_match(people.out.substr(std::min(record.out.size(), people.out.size())),
                                 std::regex("watch: {13}" + c.watch + "\nlast report: {7}" + c.last_report + "\n")))
        << people.out;

    auto scripts = qev_sync({"status", "--json", "-C", text_of(dir)});
    EXPECT_EQ(scripts.exit_code, 0);
    EXPECT_EQ(scripts.err, "");
    // Parsed with exceptions turned off. Malformed text gives a value that is not an object, so
    // the assertion below fails and shows the output.
    auto json = nlohmann::ordered_json::parse(scripts.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << scripts.out;
    std::vector<std::string> members;
    for (const auto& [key, value] : json.items()) members.push_back(key);
    // The ordered JSON type keeps the members as they were printed, so their order is checked
    // along with their names.
    EXPECT_EQ(members, (std::vector<std::string>{"sync", "watch", "last_report"}));
    EXPECT_EQ(json["sync"].dump(2) + "\n", qev_sync({"status", "--json"}).out) << "the record as without -C";
    if (c.watch_pid < 0) {
        EXPECT_TRUE(json["watch"].is_null()) << scripts.out;
    } else {
        EXPECT_EQ(json["watch"], nlohmann::ordered_json({{"pid", c.watch_pid}})) << scripts.out;
    }
    // Tests whether the optional is empty, not whether it holds false. A watch that has ended
    // still has a report, and its members are checked below.
    if (!c.running) {
        EXPECT_TRUE(json["last_report"].is_null()) << scripts.out;
        return;
    }
    const auto& last = json["last_report"];
    EXPECT_EQ(last["pid"], report_pid) << scripts.out;
    EXPECT_EQ(last["running"], *c.running) << scripts.out;
    EXPECT_EQ(last["report"]["status"], "in-step") << scripts.out;
    EXPECT_EQ(last["report"]["branch"], branch) << scripts.out;
}

// A folder before any watch, while one runs, and after it was killed: the
// report it kept stays, marked as from a watch no longer running.
TEST_F(CliRealGit, StatusOfAFolderShowsItsWatchAndItsLastReport) {
    // Ends with an escaped, still open parenthesis. Each use below adds the age, and for the
    // killed watch also the remark, before closing it.
    const std::string line = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z " + branch + ": in-step \\(";
    const std::string since = "([0-9]+s ago|just now)";
    // The report's pid is not looked at here, as no report is expected, so any number would do.
    expect_status(a, branch, {"no watch yet", "none", "none", -1, std::nullopt}, 0);

    const fs::path git_pid = root / "git.pid";
    Watching watch(root.path(), branch, a, "case \" $* \" in *\" rev-list \"*) " + write_pid(git_pid) + ";; esac");
    ASSERT_GT(watch.pid(), 0) << "the watch ran no git: " << watch.ended_with();
    // The end of rev-list comes before the report is stored, so the file itself is waited for and
    // not just the last git.
    ASSERT_TRUE(report_kept(a)) << "the watch kept no report: " << watch.ended_with();
    const std::string pid = std::to_string(watch.pid());
    expect_status(a, branch, {"a watch running", "pid " + pid, line + since + "\\)", watch.pid(), true}, watch.pid());

    watch.kill();
    // The holder is gone with the process while its report stays: the watch shows as none, and the
    // report still carries the killed watch's pid with running set to false.
    expect_status(a, branch,
                  {"the watch killed", "none", line + since + ", from a watch no longer running\\)", -1, false},
                  watch.pid());
}

// The watch keeps its report inside the git directory, which its own watch
// leaves out: keeping it starts no cycle, so no git runs after it.
TEST_F(CliRealGit, KeepingTheLastReportWakesNoCycle) {
    const fs::path git_pid = root / "git.pid";
    Watching watch(root.path(), branch, a, "case \" $* \" in *\" rev-list \"*) " + write_pid(git_pid) + ";; esac",
                   {"--quiet", "0.1"});
    ASSERT_GT(git_from(git_pid, true), 0) << watch.ended_with();
    ASSERT_TRUE(report_kept(a)) << "the watch kept no report: " << watch.ended_with();
    // Taken once the report is in place, so the git runs of the first cycle are already counted
    // and a longer list later on means a new cycle.
    const auto after_report = watch.git_runs().subcommands();
    // Twenty quiet periods: a cycle woken by the report would have run.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(watch.git_runs().subcommands(), after_report);
    // The watch still sees the tree: a change in it runs a cycle.
    write_text(a / "new.txt", "new\n");
    qev::test::open_every_folder(a);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (watch.git_runs().subcommands() == after_report && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Without this half of the test a watch that noticed nothing whatever would pass the first
    // half, because it would run no git either.
    EXPECT_NE(watch.git_runs().subcommands(), after_report) << "the watch saw nothing at all";
}

struct FolderErrorCase {
    const char* what;
    // Builds the directory below the given work directory and returns the path to pass with -C,
    // which need not exist.
    std::function<fs::path(const fs::path& work)> make;
    std::string error;  // after "qev-sync: " and the directory or file
};

// -C of what is no work tree, or one whose kept report is not one: one line,
// exit 1 as for watch, and no half output.
TEST_F(Cli, StatusOfAFolderThatCannotBeShown) {
    const FolderErrorCase cases[] = {
        {"no git directory", [](const fs::path& dir) { return dir; }, " is not the top of a git work tree"},
        {"no such directory", [](const fs::path& dir) { return dir / "missing"; }, " is not the top of a git work tree"},
        {"a directory inside a work tree",
         [](const fs::path& dir) {
             // The directory tree with its HEAD file looks like a work tree, while sub is merely
             // inside it. The status must not climb up to the top on its own.
             fs::create_directories(dir / "tree" / ".git");
             fs::create_directories(dir / "tree" / "sub");
             write_text(dir / "tree" / ".git" / "HEAD", "ref: refs/heads/main\n");
             return dir / "tree" / "sub";
         },
         " is not the top of a git work tree"},
        {"a kept report that is none",
         [](const fs::path& dir) {
             fs::create_directories(last_report_in(dir / "odd").parent_path());
             write_text(dir / "odd" / ".git" / "HEAD", "ref: refs/heads/main\n");
             // Well-formed JSON with a status that is known, but the report has neither a time nor
             // a branch, so it cannot be shown.
             write_text(last_report_in(dir / "odd"), R"({"pid":12,"report":{"status":"in-step"}})");
             return dir / "odd";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.make(work);
        // An empty error marks the one case whose message names the kept report's file. The others
        // name the directory given with -C.
        const std::string error = c.error.empty()
                                      ? "qev-sync: " + text_of(last_report_in(dir)) + " holds no report of qev-sync's\n"
                                      : "qev-sync: " + text_of(dir) + c.error + "\n";
        // Both forms must fail alike. In particular the plain form may not print the record's
        // lines before it finds that the folder cannot be shown.
        for (Args args : std::vector<Args>{{"status", "-C", text_of(dir)}, {"status", "--json", "-C", text_of(dir)}}) {
            auto finished = qev_sync(args);
            EXPECT_EQ(finished.exit_code, 1);
            EXPECT_EQ(finished.out, "");
            EXPECT_EQ(finished.err, error);
        }
    }
    EXPECT_TRUE(logged_runs(log).empty()) << "git was started";
}

// ---- Texts for people ------------------------------------------------------------------------

using qev::cli::sys_seconds;
// The fixed now of these tests, 2025-01-31T12:00:00Z. The functions take it as a parameter, so the
// ages and waiting times in the expectations are exact.
constexpr sys_seconds noon = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 12h;

TEST(CliText, SpansShowTheTwoLargestUnits) {
    // Covers both sides of the steps between units. Smaller parts are cut off and not rounded:
    // 90061 seconds are 1 day, 1 hour, 1 minute and 1 second, shown as "1d 1h", and 86399 stay at
    // "23h 59m". Days are the largest unit.
    const std::vector<std::pair<std::chrono::seconds, std::string>> cases{
        {0s, "0s"},          {45s, "45s"},         {60s, "1m 0s"},          {270s, "4m 30s"},
        {3599s, "59m 59s"},  {3600s, "1h 0m"},     {7500s, "2h 5m"},        {86399s, "23h 59m"},
        {86400s, "1d 0h"},   {90061s, "1d 1h"},    {400 * 24h, "400d 0h"},
    };
    for (const auto& [span, text] : cases) EXPECT_EQ(qev::cli::span_text(span), text) << span.count();
}

TEST(CliText, InstantsRelativeToNow) {
    EXPECT_EQ(qev::cli::since_text(noon - 270s, noon), "4m 30s ago");
    EXPECT_EQ(qev::cli::since_text(noon, noon), "just now");
    // A past event can seem to lie in the future when the clock was set back. It is then told as
    // it is, without a negative span.
    EXPECT_EQ(qev::cli::since_text(noon + 5s, noon), "in 5s");
    EXPECT_EQ(qev::cli::until_text(noon + 270s, noon), "in 4m 30s");
    EXPECT_EQ(qev::cli::until_text(noon, noon), "due now");
    // For a waiting time it makes no difference how long ago it ran out.
    EXPECT_EQ(qev::cli::until_text(noon - 1h, noon), "due now");
}

TEST(CliText, SummaryOfAFailingRecord) {
    qev::SyncSettings settings;
    settings.state = qev::SyncState::Failing;
    settings.consecutive_failures = 3;
    settings.recovered_aborts = 2;
    settings.last_failure_ts = "2025-01-31T11:55:30Z";
    // git's standard error, partly written by the remote, with a terminal escape in it.
    settings.last_failure_reason = "nonzero: fatal: unable\n\x1b[2Jcleared";
    settings.next_retry_after_ts = "2025-01-31T12:04:30Z";
    // The newline and the escape character make the whole reason appear in its quoted form, so the
    // summary keeps one line for each entry. The two times lie 270 seconds before and after noon,
    // hence "4m 30s" in both.
    EXPECT_EQ(qev::cli::status_summary(settings, "/q/settings.json", noon),
              "state:             failing\n"
              "failures in a row: 3\n"
              "last failure:      2025-01-31T11:55:30Z (4m 30s ago)\n"
              "failure reason:    \"nonzero: fatal: unable\\n\\u{1b}[2Jcleared\"\n"
              "next retry:        2025-01-31T12:04:30Z (in 4m 30s)\n"
              "recovered aborts:  2\n"
              "settings file:     /q/settings.json\n");
}

TEST(CliText, SummaryOfAnUntouchedAndOfAnOddRecord) {
    // A record without a failure has no "failure reason" line at all, while the times are shown as
    // "none".
    EXPECT_EQ(qev::cli::status_summary({}, "/q/settings.json", noon),
              "state:             unset\n"
              "failures in a row: 0\n"
              "last failure:      none\n"
              "next retry:        none\n"
              "recovered aborts:  0\n"
              "settings file:     /q/settings.json\n");
    qev::SyncSettings odd;
    // Text that cannot be read as a time is still shown, with a remark, so that a person can see
    // what the file holds.
    odd.last_failure_ts = "yesterday";
    odd.next_retry_after_ts = "2025-01-31T11:00:00Z";
    std::string summary = qev::cli::status_summary(odd, "/q/settings.json", noon);
    EXPECT_NE(summary.find("last failure:      yesterday (not a valid time)\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("next retry:        2025-01-31T11:00:00Z (due now)\n"), std::string::npos) << summary;
    // Backslashes and quotes are plain text, as in a Windows path.
    odd.last_failure_reason = R"(nonzero: fatal: 'C:\q\"x"' does not exist)";
    summary = qev::cli::status_summary(odd, R"(C:\q\settings.json)", noon);
    EXPECT_NE(summary.find("failure reason:    " + *odd.last_failure_reason + "\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("settings file:     C:\\q\\settings.json\n"), std::string::npos) << summary;
}

TEST(CliText, LoopReportsAsJsonAndForPeople) {
    qev::SyncReport synced{.status = qev::SyncStatus::Synced, .branch = "main", .at = noon, .pulled = 1, .pushed = 2,
                           .committed = true};
    // The counts belong to a synced report and are left out of the failed one below. Further
    // members appear only when they are set.
    EXPECT_EQ(qev::report_json(synced),
              R"({"ts":"2025-01-31T12:00:00Z","status":"synced","branch":"main","pulled":1,"pushed":2,"committed":true})");
    qev::SyncReport failed{.status = qev::SyncStatus::Failed, .branch = "main", .at = noon,
                           .retry_at = noon + std::chrono::minutes(1), .reason = "nonzero: bad\xff\n\x1b[2J", .detail = "why"};
    // The expected text is joined from three literals because a raw string does not interpret
    // \xef. The byte \xff becomes U+FFFD, while the newline and the escape character appear as
    // JSON escapes.
    EXPECT_EQ(qev::report_json(failed),
              R"({"ts":"2025-01-31T12:00:00Z","status":"failed","branch":"main","retry_at":"2025-01-31T12:01:00Z",)"
              R"("reason":"nonzero: bad)" "\xef\xbf\xbd" R"(\n\u001b[2J","detail":"why"})");
    // The person's line tells its time in UTC, as the retry time beside it,
    // and git's text cannot reach the terminal as control codes.
    EXPECT_EQ(qev::report_line(synced),
              "2025-01-31T12:00:00Z main: synced, pulled 1, pushed 2, committed local changes");
    EXPECT_EQ(qev::report_line(failed),
              "2025-01-31T12:00:00Z main: failed, next attempt 2025-01-31T12:01:00Z, "
              "\"nonzero: bad\xef\xbf\xbd\\n\\u{1b}[2J\", why");
    qev::SyncReport pulled{.status = qev::SyncStatus::Synced, .branch = "main", .at = noon, .pulled = 1,
                           .overwritten = {"notes.md"}, .detail = "the remote's change to notes.md in 1a2b3c4 was replaced",
                           .watch = "watches ran out"};
    // A count of 0 is still written for a synced report, whereas committed, which is false here,
    // is left out.
    EXPECT_EQ(qev::report_json(pulled),
              R"({"ts":"2025-01-31T12:00:00Z","status":"synced","branch":"main","pulled":1,"pushed":0,)"
              R"("overwritten":["notes.md"],"detail":"the remote's change to notes.md in 1a2b3c4 was replaced",)"
              R"("watch":"watches ran out"})");
    // The line does not list the overwritten files separately; the detail already names the file
    // and the commit.
    EXPECT_TRUE(qev::report_line(pulled).ends_with(
        "main: synced, pulled 1, pushed 0, the remote's change to notes.md in 1a2b3c4 was replaced, watches ran out"))
        << qev::report_line(pulled);
}

struct FailureCase {
    const char* name;
    qev::GitError error;
    std::string text;
};

TEST(CliText, KeptReportsReadBackAsWritten) {
    // The reports range from one with required members alone to a failed one with a retry time, a
    // reason, a file list, a detail and a note on the watch, so that optional members are tried
    // both present and absent.
    const qev::SyncReport reports[] = {
        {.status = qev::SyncStatus::InStep, .branch = "main", .at = noon},
        {.status = qev::SyncStatus::Synced, .branch = "d\xc3\xa9v", .at = noon, .pulled = 3, .pushed = 1, .committed = true},
        {.status = qev::SyncStatus::Failed,
         .branch = "main",
         .at = noon,
         .retry_at = noon + 5min,
         .reason = "nonzero: fatal: x",
         .overwritten = {"a.md"},
         .detail = "what happened",
         .watch = "watches ran out"},
        {.status = qev::SyncStatus::RemoteMissing, .branch = "main", .at = noon},
    };
    for (const auto& report : reports) {
        auto json = nlohmann::ordered_json::parse(qev::report_json(report));
        auto read = qev::cli::report_from_json(json);
        ASSERT_TRUE(read.has_value()) << json.dump();
        // Both sides are compared as JSON text. A member lost or changed while reading would be
        // missing or different when the report is written again.
        EXPECT_EQ(qev::report_json(*read), qev::report_json(report));
    }
    // In turn: no object, no status, an unknown status, a time that cannot be read, and no branch.
    // Each of them must give no report at all, not one with defaults in the gaps.
    for (const char* odd : {R"([])", R"({"ts":"2025-01-31T12:00:00Z","branch":"main"})",
                            R"({"ts":"2025-01-31T12:00:00Z","status":"dozing","branch":"main"})",
                            R"({"ts":"noon","status":"in-step","branch":"main"})",
                            R"({"ts":"2025-01-31T12:00:00Z","status":"in-step"})"}) {
        EXPECT_FALSE(qev::cli::report_from_json(nlohmann::ordered_json::parse(odd))) << odd;
    }
}

TEST(CliText, SummaryOfAFolder) {
    const qev::SyncReport report{.status = qev::SyncStatus::InStep, .branch = "main", .at = noon - 90s};
    struct Case {
        qev::cli::FolderStatus folder;
        std::string lines;
    };
    // The holder has three forms: nothing when nobody holds the lock, a pid, and an empty text for
    // a holder whose pid could not be told, shown as "unknown". The report was made at noon less
    // 90 seconds, which gives 11:58:30 and "1m 30s ago".
    const Case cases[] = {
        {{}, "watch:             none\nlast report:       none\n"},
        {{.holder = "1234", .last_report = {{report, true}}},
         "watch:             pid 1234\nlast report:       2025-01-31T11:58:30Z main: in-step (1m 30s ago)\n"},
        {{.holder = std::nullopt, .last_report = {{report, false}}},
         "watch:             none\n"
         "last report:       2025-01-31T11:58:30Z main: in-step (1m 30s ago, from a watch no longer running)\n"},
        {{.holder = "", .last_report = std::nullopt}, "watch:             pid unknown\nlast report:       none\n"},
    };
    const std::string record = qev::cli::status_summary({}, "settings.json", noon);
    for (const auto& c : cases) {
        // The folder's lines come after the record's and leave those unchanged, so the summary
        // made without a folder serves as the first part.
        EXPECT_EQ(qev::cli::status_summary({}, "settings.json", noon, c.folder), record + c.lines);
    }
}

TEST(CliText, GitFailuresForPeople) {
    using namespace qev::git_error;
    // The rejected line keeps the leading space git gave it and gets two more as indentation. A
    // message of white space alone counts as none, and a text is then made from the name of the
    // command. The time limit passed below, 2500 ms, shows up only in the Timeout case, as "2.5
    // s".
    const std::vector<FailureCase> cases{
        {"one line, trimmed", Nonzero{"\n  fatal: no such remote  \r\n"}, "fatal: no such remote"},
        {"several lines, blank ones dropped", Nonzero{"To remote\n ! [rejected] main\n\nerror: failed\n"},
         "To remote\n   ! [rejected] main\n  error: failed"},
        {"control codes escaped", Nonzero{"fatal: \x1b]0;title\x07\n"}, "\"fatal: \\u{1b}]0;title\\u{7}\""},
        {"not UTF-8", Nonzero{"bad \xff"}, "bad \xef\xbf\xbd"},
        {"nothing said", Nonzero{" \n"}, "git fetch failed without a message"},
        {"too long", Timeout{}, "git fetch took longer than 2.5 s"},
        {"not started", SpawnFailed{}, "git fetch could not be started"},
        {"not waited for", Io{std::make_error_code(std::errc::no_child_process)},
         "waiting for git fetch failed: " + std::make_error_code(std::errc::no_child_process).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qev::cli::failure_text(c.error, "git fetch", 2500ms), c.text);
    }
    EXPECT_EQ(qev::cli::seconds_text(30s), "30");
    EXPECT_EQ(qev::cli::seconds_text(250ms), "0.25");
    // Very small and very large values are written out in plain decimals. The last one, the
    // largest limit the command line accepts, must not turn into an exponent form such as 1e+09.
    EXPECT_EQ(qev::cli::seconds_text(100us), "0.0001");
    EXPECT_EQ(qev::cli::seconds_text(1'000'000'000s), "1000000000");
}

TEST(CliText, StatusLineIsDrawnAndErased) {
    std::ostringstream out;
    { qev::cli::StatusLine line(out, "pushing main in ."); }
    // Read after the inner block has closed, so the output holds the drawing and also what the
    // destructor wrote to erase it.
    const std::string written = out.str();
    const std::string drawn = "\rpushing main in . (0s)";
    ASSERT_TRUE(written.starts_with(drawn)) << written;
    // The leading carriage return takes up no column, hence one less than the size: 22 spaces
    // cover the 22 visible characters. The carriage return at the end leaves the cursor at the
    // start of the emptied line. Just the two ends of the output are checked, as the line may have
    // been redrawn in between.
    EXPECT_TRUE(written.ends_with("\r" + std::string(drawn.size() - 1, ' ') + "\r")) << written;
}

}  // namespace
