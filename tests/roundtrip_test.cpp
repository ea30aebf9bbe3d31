// The verification program's frame, its git fixtures, and what its case
// runner reports. git stand-ins are small shell scripts put on PATH; tests
// that need the real git point HOME and git's global configuration at
// private directories so the user's own configuration is never read.
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "roundtrip/common/case_frame.hpp"
#include "roundtrip/common/sync_fixtures.hpp"
#include "support.hpp"

namespace qev::roundtrip {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::text_of;

// The message of the Stop that action ends with.
template <typename Action>
std::string stop_message(Action&& action) {
    // Catches Stop and nothing else, so another kind of exception leaves this function and fails
    // the test by itself. When action returns normally, a non-fatal failure is recorded and an
    // empty string comes back; the caller's comparison then still runs.
    try {
        action();
    } catch (const Stop& stop) {
        return stop.what();
    }
    ADD_FAILURE() << "expected a stop";
    return {};
}

// Names parameterised cases, and their failure reports, after their table row.
struct CaseName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        // GoogleTest builds the test's name from this string, so a row's name must be unique
        // within its table and hold only letters, digits and underscores, as in "set_passes".
        return row.param.name;
    }
};

// GoogleTest finds PrintTo by argument-dependent lookup, which works because the row types live in
// this same namespace. The constraint keeps the template away from types that have no name member.
template <typename Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The real git as found on PATH now, before a test changes PATH.
std::optional<fs::path> real_git() {
    auto path = platform::env_get("PATH");
    if (!path) return std::nullopt;
    // A view into the string owned by path, which therefore has to outlive the loop.
    std::string_view rest = *path;
    while (true) {
        auto end = rest.find(qev::test::path_list_separator);
        // At the last entry end is npos, and substr then takes everything that is left, so the
        // same line serves entries with and without a separator after them.
        fs::path candidate = platform::path_from_text(rest.substr(0, end)) / "git";
        std::error_code error;
        // Empty entries are passed over instead of being read as the current directory. With ':'
        // as the separator, "/a::/b" tries /a/git, skips the middle entry and then tries /b/git.
        // The error_code overload makes an unreadable or absent candidate count as not found
        // instead of throwing.
        if (!rest.substr(0, end).empty() && fs::is_regular_file(candidate, error)) return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end + 1);
    }
}

// A directory holding "git" as a shell script, first on PATH or the whole of
// it while the object lives.
class ScriptGit {
public:
    enum class Placement { Only, First };

    // With Placement::Only nothing else can be found through PATH, so body has to manage with
    // shell built-ins such as echo, printf and exit, or name programs by their full path. With
    // Placement::First the previous PATH follows the script's directory, and other programs are
    // still found.
    ScriptGit(std::string_view body, Placement placement) {
        fs::path script = dir_ / "git";
        test::write_text(script, "#!/bin/sh\n" + std::string(body));
        // The shell script must be executable to be started as a program; owner_all grants that
        // along with read and write.
        fs::permissions(script, fs::perms::owner_all);
        std::string path = text_of(dir_.path());
        if (placement == Placement::First) {
            if (auto old = platform::env_get("PATH")) path += qev::test::path_list_separator + *old;
        }
        // Set last, when the script is already complete and the old PATH has been read into the
        // new value.
        path_.emplace("PATH", path);
    }

    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    // Optional because its value is only worked out in the constructor's body. It is declared
    // after dir_ and so destroyed before it: PATH stops naming the directory before the directory
    // goes away.
    std::optional<ScopedEnv> path_;
};

// Forwards to the real git but refuses "--initial-branch" like an old git,
// logging every command line to log_file.
std::string old_git_body(const fs::path& git, const fs::path& log_file) {
    // "$*" joins the arguments with single spaces, so one call becomes one line, for example "init
    // --bare /tmp/x". The line is written before the check for the refused option, so refused
    // calls are logged too.
    std::string body = "echo \"$*\" >> '" + text_of(log_file) + "'\n";
    body += "for arg in \"$@\"; do\n"
            "  case \"$arg\" in --initial-branch*) echo 'error: unknown option' >&2; exit 129;; esac\n"
            "done\n";
    // exec replaces the shell with the real git, whose output and exit status therefore reach the
    // caller unchanged. The full path is needed because a plain "git" would find this script again
    // through PATH.
    return body + "exec '" + text_of(git) + "' \"$@\"\n";
}

// Keeps every test's git away from the user's configuration and home.
class GitFixturesOnRealGit : public testing::Test {
protected:
    void SetUp() override {
        git_ = real_git();
        // Skipping in SetUp keeps the test body from running, which is what lets git() dereference
        // the optional without a check.
        if (!git_ || !roundtrip::git_available()) GTEST_SKIP() << "git is not installed";
    }

    const fs::path& git() const { return *git_; }
    fs::path path(std::string_view name) const { return work_ / name; }

    TempDir work_;

private:
    // Must stay above the environment members: they are initialised in declaration order and take
    // their values from this directory.
    TempDir home_;
    ScopedEnv home_env_{"HOME", text_of(home_.path())};
    ScopedEnv qev_home_{"QEV_HOME", text_of(home_.path())};
    ScopedEnv global_config_{"GIT_CONFIG_GLOBAL", text_of(home_ / "gitconfig")};
    ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
    std::optional<fs::path> git_;
};

// ---- The case frame ------------------------------------------------------------

bool lock_free() {
    // The attempt is made on a new thread because a scenario calls this while the lock is held,
    // and calling try_lock on a std::mutex from the thread that owns it is undefined. A successful
    // attempt is undone at once, so asking leaves the lock as it was.
    return std::async(std::launch::async, [] {
               std::mutex& lock = named_lock("");
               if (!lock.try_lock()) return false;
               lock.unlock();
               return true;
           })
        .get();
}

enum class Before { Set, Unset, NotUnicode };
enum class Outcome { Passes, Stops };

struct FrameCase {
    const char* name;
    // The state of QEV_HOME when run_case is entered, which decides what must be found there
    // afterwards.
    Before before;
    Outcome outcome;
};

class CaseFrame : public testing::TestWithParam<FrameCase> {
protected:
    // A git that starts and answers "--version" with 0, so the frame runs
    // the scenario without needing a real git.
    test::FakeGitOnPath git_{true};
    TempDir temp_;
    // The temporary directory comes from TMPDIR on POSIX, TMP on Windows.
    ScopedEnv tmpdir_{"TMPDIR", text_of(temp_.path())};
    ScopedEnv tmp_{"TMP", text_of(temp_.path())};
    // Starts each case with the variable unset, so Before::Unset needs no step of its own in the
    // test body.
    ScopedEnv qev_home_{"QEV_HOME", std::nullopt};
};

TEST_P(CaseFrame, RestoresHomeAndRemovesWorkspaceWhetherTheScenarioPassesOrStops) {
    const auto [before, outcome] = std::pair(GetParam().before, GetParam().outcome);
    if (before == Before::Set) {
        ASSERT_TRUE(platform::env_set("QEV_HOME", "/some/previous home"));
    }
    if (before == Before::NotUnicode) {
        // An encoded lone surrogate: invalid UTF-8, and invalid UTF-16 once
        // Windows has stored it.
        ASSERT_TRUE(platform::env_set("QEV_HOME", "/not\xed\xa0\x80unicode"));
        // Confirms that the platform layer really reports the value as not Unicode; otherwise the
        // case would silently test an ordinary previous value.
        ASSERT_EQ(platform::env_get("QEV_HOME"), std::unexpected(platform::EnvError::NotUnicode));
    }

    fs::path workspace;
    auto scenario = [&](const fs::path& dir) {
        // The directory's path is known only inside the scenario, so it is kept for the checks
        // made after run_case has returned. If it is still empty then, the scenario was never
        // called.
        workspace = dir;
        EXPECT_EQ(platform::env_get("QEV_HOME"), text_of(dir));
        // The scenario has to run with the lock held, since it runs while the process-wide
        // QEV_HOME is changed.
        EXPECT_FALSE(lock_free());
        // A read-only directory holding a read-only file must go as well.
        fs::create_directories(dir / "repo" / "objects");
        test::write_text(dir / "repo" / "objects" / "pack", "x");
        // The order matters: the file is written before anything is made read-only, and the
        // directory comes last. On POSIX, deleting an entry needs write permission on its
        // directory, so plain removal of this tree fails for an ordinary user until that
        // permission is given back.
        fs::permissions(dir / "repo" / "objects" / "pack", fs::perms::owner_read);
        fs::permissions(dir / "repo" / "objects", fs::perms::owner_read | fs::perms::owner_exec);
        if (outcome == Outcome::Stops) throw Stop("scenario stopped");
    };

    if (outcome == Outcome::Stops) {
        // The scenario's Stop has to come out of run_case with its message unchanged, after the
        // clean-up checked below.
        EXPECT_EQ(stop_message([&] { run_case(scenario); }), "scenario stopped");
    } else {
        EXPECT_NO_THROW(run_case(scenario));
    }

    ASSERT_FALSE(workspace.empty()) << "the scenario did not run";
    // Shows that the workspace was made directly inside the private temporary directory, so the
    // existence check that follows concerns a path this test controls.
    EXPECT_EQ(workspace.parent_path(), temp_.path());
    EXPECT_FALSE(fs::exists(workspace));
    EXPECT_TRUE(lock_free());
    auto after = platform::env_get("QEV_HOME");
    if (before == Before::Set) {
        EXPECT_EQ(after, "/some/previous home");
    } else {
        // Covers two starting states. An unset variable is unset again, and a value that was not
        // Unicode is not put back: the variable ends up absent.
        EXPECT_EQ(after, std::unexpected(platform::EnvError::NotPresent));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStartingState, CaseFrame,
                         testing::Values(FrameCase{"set_passes", Before::Set, Outcome::Passes},
                                         FrameCase{"set_stops", Before::Set, Outcome::Stops},
                                         FrameCase{"unset_passes", Before::Unset, Outcome::Passes},
                                         FrameCase{"unset_stops", Before::Unset, Outcome::Stops},
                                         FrameCase{"not_unicode_passes", Before::NotUnicode,
                                                   Outcome::Passes},
                                         FrameCase{"not_unicode_stops", Before::NotUnicode,
                                                   Outcome::Stops}),
                         CaseName{});

TEST(CaseFrameLock, ACaseWaitsForTheLockHeldElsewhere) {
    test::FakeGitOnPath git(true);
    // Taken before the other thread starts, so run_case there cannot get the lock first.
    std::unique_lock held(named_lock(""));
    std::promise<void> started;
    auto running = std::async(std::launch::async, [&] {
        started.set_value();
        run_case([](const fs::path&) {});
    });
    // Without this wait, the timeout below could be met merely because the new thread had not been
    // scheduled yet.
    started.get_future().wait();
    // Generous on purpose: the case must still be waiting long after it started.
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Nothing before this line may return early. The future from std::async waits for its task
    // when destroyed, and it is destroyed before held, so leaving with the lock still held would
    // hang the test.
    held.unlock();
    // Waits for the case to finish and rethrows anything it threw, so a Stop in the other thread
    // fails this test.
    running.get();
    EXPECT_TRUE(lock_free());
}

TEST(CaseFrameLock, NamesAreSeparateLocks) {
    // Asking twice for one name has to give the same mutex object; two callers would otherwise
    // lock different mutexes and not exclude each other.
    EXPECT_EQ(&named_lock(""), &named_lock(""));
    EXPECT_NE(&named_lock(""), &named_lock("other"));
}

struct SkipCase {
    const char* name;
    bool git_fails;  // no git at all otherwise
};

class CaseSkip : public testing::TestWithParam<SkipCase> {};

TEST_P(CaseSkip, WritesTheSkipLineAndTouchesNothing) {
    TempDir temp;
    // The two ways of making git unusable need different objects, which must last until the end of
    // the test. Optionals declared out here allow that, where objects made inside the branches
    // would be gone before run_case starts.
    std::optional<test::FakeGitOnPath> git;
    std::optional<ScopedEnv> failing;
    std::optional<ScopedEnv> empty_path;
    if (GetParam().git_fails) {
        git.emplace(true);
        failing.emplace("FAKE_GIT_VERSION_EXIT", "1");
    } else {
        // The directory is still empty, so a search of PATH finds no git.
        empty_path.emplace("PATH", text_of(temp.path()));
    }
    ScopedEnv tmpdir("TMPDIR", text_of(temp.path()));
    ScopedEnv tmp("TMP", text_of(temp.path()));
    ScopedEnv qev_home("QEV_HOME", "/left alone");

    bool ran = false;
    testing::internal::CaptureStderr();
    run_case([&](const fs::path&) { ran = true; });
    // Compares the whole captured text, so an additional message on standard error fails the test
    // as much as a missing line does.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), skip_line);

    EXPECT_FALSE(ran);
    // The temporary directory variables point here, so a workspace that was created and left
    // behind would show up as an entry.
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_EQ(platform::env_get("QEV_HOME"), "/left alone");
    EXPECT_TRUE(lock_free());
}

INSTANTIATE_TEST_SUITE_P(GitUnusable, CaseSkip,
                         testing::Values(SkipCase{"absent", false}, SkipCase{"failing", true}),
                         CaseName{});

TEST(CaseSkipLine, IsTheFixedLine) {
    EXPECT_EQ(skip_line, "skip sync_pull_push_round_trip: git not on PATH\n");
    // Counts the line feed: 47 visible characters and spaces plus one.
    EXPECT_EQ(skip_line.size(), 48u);
}

// ---- Equality failures -------------------------------------------------------------

TEST(CheckEqual, ShowsTheMessageThenFoundThenExpected) {
    // Strings are shown quoted and with control characters escaped, which makes a difference in
    // line endings visible: the found value shows \r\n where the expected one shows \n.
    EXPECT_EQ(stop_message([] { check_equal("from A\r\n", "from A\n", "contents differ"); }),
              "expected equal values: contents differ\n"
              "   found: \"from A\\r\\n\"\n"
              "expected: \"from A\\n\"");
    // The two sides may have different types, here an unsigned 64-bit value and an int, and
    // numbers are shown without quotes.
    EXPECT_EQ(stop_message([] { check_equal(std::uint64_t{3}, 0, "failures counted"); }),
              "expected equal values: failures counted\n"
              "   found: 3\n"
              "expected: 0");
}

TEST(CheckEqual, PassesEqualValues) {
    EXPECT_NO_THROW(check_equal("same", "same", "unused"));
    EXPECT_NO_THROW(check_equal(std::uint64_t{0}, 0, "unused"));
}

// ---- Fixtures against stand-in gits ---------------------------------------------------

TEST(GitFixtures, CommandFailureShowsArgumentsQuotedDirectoryAndStandardError) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    // The quote and the backslash are there to be escaped in the message, where we"ird\dir has to
    // appear as we\"ird\\dir.
    fs::path dir = temp / "we\"ird\\dir";
    fs::create_directory(dir);
    ScriptGit git("echo ' ! [rejected] main' >&2\nexit 1\n", ScriptGit::Placement::Only);
    EXPECT_EQ(stop_message([&] { git_ok(dir, {"push", "origin", "main"}); }),
              "git [\"push\", \"origin\", \"main\"] failed in \"" + text_of(temp.path()) +
                  "/we\\\"ird\\\\dir\": " + " ! [rejected] main\n");
    // Of the two spaces after the colon, one belongs to the message and the other is the first
    // character git wrote, so standard error is shown untrimmed.
    EXPECT_EQ(stop_message([&] { git_stdout(temp.path(), {"log"}); }),
              "git [\"log\"] failed in \"" + text_of(temp.path()) + "\":  ! [rejected] main\n");
}

TEST(GitFixtures, GitStdoutIsDecodedAndTrimmedOfUnicodeWhiteSpace) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    // The shell's printf turns the octal escapes into bytes. \377 is never valid in UTF-8 and has
    // to become the replacement character U+FFFD, while \302\240 is a no-break space, which has to
    // be trimmed like the ordinary white space around it.
    ScriptGit git("printf ' \\n\\t a\\377b \\302\\240\\n\\n'\n", ScriptGit::Placement::Only);
    // The literal is split because a hexadecimal escape takes as many digits as follow, and the
    // letter b would be read as part of \xBD.
    EXPECT_EQ(git_stdout(temp.path(), {"anything"}), "a\xEF\xBF\xBD" "b");
}

TEST(GitFixtures, GitInPassesDirectoryAndArgumentsVerbatim) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    // Each argument is printed in its own angle brackets, so "a b" arriving as two arguments would
    // show as <a><b>. The quoted '$HOME' has to arrive with its quotes and dollar sign, which
    // shows that no shell interpreted it on the way.
    ScriptGit git("for arg in \"$@\"; do printf '<%s>' \"$arg\"; done\necho oops >&2\nexit 3\n",
                  ScriptGit::Placement::Only);
    GitOutcome outcome = git_in(temp.path(), {"a b", "'$HOME'"});
    // A non-zero status is handed back in the outcome and does not stop the test, unlike with
    // git_ok and git_stdout.
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.stdout_, "<-C><" + text_of(temp.path()) + "><a b><'$HOME'>");
    EXPECT_EQ(outcome.stderr_, "oops\n");
}

TEST(GitFixtures, BothBareInitsFailingShowsOnlyTheSecondStandardError) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    // The first attempt is recognised by --initial-branch and the fallback by its absence, and
    // each writes a different text so the message shows which one was used.
    ScriptGit git(
        "case \"$*\" in *--initial-branch*) echo 'first attempt' >&2; exit 1;; esac\n"
        "echo 'second attempt' >&2\nexit 128\n",
        ScriptGit::Placement::Only);
    EXPECT_EQ(stop_message([&] { init_bare_repo(temp / "remote.git"); }),
              "git init --bare failed: second attempt\n");
}

struct SpawnCase {
    const char* name;
    std::optional<std::string_view> script;  // no git at all without one
    void (*action)(const fs::path& dir);
    std::string_view message;
};

class GitFixturesSpawnFailure : public testing::TestWithParam<SpawnCase> {};

TEST_P(GitFixturesSpawnFailure, StopsWithItsOwnPrefix) {
    // Rows without a script need no shell and so run on Windows as well.
    if (GetParam().script && test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    std::optional<ScriptGit> git;
    std::optional<ScopedEnv> empty_path;
    if (GetParam().script) {
        git.emplace(*GetParam().script, ScriptGit::Placement::Only);
    } else {
        empty_path.emplace("PATH", text_of(temp.path()));
    }
    std::string message = stop_message([&] { GetParam().action(temp.path()); });
    // Only the prefix is compared, because the system's error text after it differs between
    // platforms. The size check that follows makes sure some text is there.
    EXPECT_TRUE(message.starts_with(GetParam().message)) << message;
    EXPECT_GT(message.size(), GetParam().message.size()) << "the system error is missing";
}

INSTANTIATE_TEST_SUITE_P(
    GitCannotStart, GitFixturesSpawnFailure,
    testing::Values(
        SpawnCase{"git_in", std::nullopt, [](const fs::path& dir) { git_in(dir, {"status"}); },
                  "git spawn failed: "},
        SpawnCase{"init", std::nullopt, [](const fs::path& dir) { init_bare_repo(dir / "r.git"); },
                  "git init --bare spawn failed: "},
        // The first attempt removes git, so only the fallback cannot start.
        SpawnCase{"fallback_init", "/bin/rm \"$0\"\nexit 1\n",
                  [](const fs::path& dir) { init_bare_repo(dir / "r.git"); },
                  "git init --bare (no flag) spawn failed: "},
        SpawnCase{"clone", std::nullopt, [](const fs::path& dir) { clone_repo(dir / "a", dir / "b"); },
                  "git clone spawn failed: "}),
    CaseName{});

TEST(GitFixtures, CloneFailureShowsStandardError) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    ScriptGit git("echo 'fatal: repository not found' >&2\nexit 128\n", ScriptGit::Placement::Only);
    EXPECT_EQ(stop_message([&] { clone_repo(temp / "a", temp / "b"); }),
              "git clone failed: fatal: repository not found\n");
}

TEST(GitFixtures, PathsThatAreNotUnicodeNeverReachGit) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    TempDir temp;
    fs::path log = temp / "log";
    ScriptGit git("echo ran >> '" + text_of(log) + "'\n", ScriptGit::Placement::Only);
    fs::path odd = temp.path() / "not\xffunicode";
    ASSERT_FALSE(platform::path_is_unicode(odd));
    for (auto action : std::vector<std::function<void()>>{
             [&] { git_in(odd, {"status"}); },
             [&] { init_bare_repo(odd); },
             [&] { clone_repo(temp.path(), odd); },
             [&] { clone_repo(odd, temp / "clone"); },
         }) {
        std::string message = stop_message(action);
        EXPECT_TRUE(message.starts_with("path is not valid Unicode")) << message;
    }
    EXPECT_FALSE(fs::exists(log));
    // The actions must also not have created the directory themselves before refusing the path.
    EXPECT_FALSE(fs::exists(odd));
}

TEST(GitFixtures, ReadNormalizedTurnsCrLfIntoLf) {
    TempDir temp;
    struct Case {
        std::string_view content;
        std::string_view expected;
    };
    // Only the pair \r\n is replaced, and a lone \r stays. In "\r\r\n" the second \r forms the
    // pair, leaving "\r\n", which is not scanned again. Contents that are not UTF-8 give an empty
    // string, the same answer as for a missing file.
    for (auto [content, expected] : std::vector<Case>{
             {"from A\r\n", "from A\n"},
             {"from A\n", "from A\n"},
             {"a\r\n\r\nb", "a\n\nb"},
             {"lone\rcr\r", "lone\rcr\r"},
             {"\r\r\n", "\r\n"},
             {"not \xff utf-8", ""},
         }) {
        test::write_text(temp / "file", content);
        EXPECT_EQ(read_normalized(temp / "file"), expected) << testing::PrintToString(content);
    }
    EXPECT_EQ(read_normalized(temp / "missing"), "");
}

// ---- Fixtures against the real git ----------------------------------------------------

TEST_F(GitFixturesOnRealGit, BareRepositoryStartsOnMain) {
    // The parent directory "nested" does not exist yet, so this also covers creating it.
    init_bare_repo(path("nested/remote.git"));
    EXPECT_EQ(git_stdout(path("nested/remote.git"), {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(GitFixturesOnRealGit, BareInitFallsBackWhenGitRejectsInitialBranch) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    // What this git names the first branch when not told.
    git_ok(work_.path(), {"init", "--bare", text_of(path("reference.git"))});
    std::string git_default = git_stdout(path("reference.git"), {"symbolic-ref", "HEAD"});

    ScriptGit old_git(old_git_body(git(), path("log")), ScriptGit::Placement::First);
    init_bare_repo(path("remote.git"));
    EXPECT_EQ(git_stdout(path("remote.git"), {"symbolic-ref", "HEAD"}), git_default);
    std::string remote = text_of(path("remote.git"));
    // The whole log is compared: the refused first attempt, the fallback without the option, and
    // then the symbolic-ref query made by the test itself. Another git call before this point
    // would change the expected text.
    EXPECT_EQ(test::read_text(path("log")),
              "init --bare --initial-branch=main " + remote + "\ninit --bare " + remote + "\n" +
                  "-C " + remote + " symbolic-ref HEAD\n");
}

TEST_F(GitFixturesOnRealGit, CloneCarriesTheFixtureIdentityAndStartsUnborn) {
    init_bare_repo(path("remote.git"));
    clone_repo(path("remote.git"), path("clone"));
    // The remote has no commits, so the clone's HEAD names a branch that does not exist yet;
    // current_branch has to cope with that.
    EXPECT_EQ(current_branch(path("clone")), "main");
    // --local reads the clone's own configuration alone, which shows that the identity was stored
    // there and did not come from the global file.
    EXPECT_EQ(git_stdout(path("clone"), {"config", "--local", "user.email"}), fixture_email);
    EXPECT_EQ(git_stdout(path("clone"), {"config", "--local", "user.name"}), fixture_name);
}

TEST_F(GitFixturesOnRealGit, CommitFileCommitsOneFileAndReturnsItsShortHash) {
    init_bare_repo(path("remote.git"));
    clone_repo(path("remote.git"), path("clone"));
    // The clone's own identity must not be what the commit carries.
    git_ok(path("clone"), {"config", "user.name", "someone else"});
    std::string hash = commit_file(path("clone"), "alpha.txt", "from A\n", "add alpha");
    EXPECT_EQ(hash, git_stdout(path("clone"), {"rev-parse", "--short", "HEAD"}));
    // Checks author and committer separately, because git takes them from separate settings and
    // one could be overridden without the other.
    EXPECT_EQ(git_stdout(path("clone"), {"log", "-1", "--format=%s|%an|%ae|%cn|%ce"}),
              "add alpha|qev-test|qev-test@example.invalid|qev-test|qev-test@example.invalid");
    // The empty format drops the commit header, so the output is just the list of changed files.
    EXPECT_EQ(git_stdout(path("clone"), {"show", "--format=", "--name-only", "HEAD"}), "alpha.txt");
    EXPECT_EQ(test::read_text(path("clone/alpha.txt")), "from A\n");
}

TEST_F(GitFixturesOnRealGit, CommittingUnchangedContentsStopsWithTheCommitMessage) {
    init_bare_repo(path("remote.git"));
    clone_repo(path("remote.git"), path("clone"));
    commit_file(path("clone"), "alpha.txt", "from A\n", "add alpha");
    std::string message =
        stop_message([&] { commit_file(path("clone"), "alpha.txt", "from A\n", "again"); });
    EXPECT_TRUE(message.starts_with("git commit failed in \"" + text_of(path("clone")) + "\": "))
        << message;
}

TEST_F(GitFixturesOnRealGit, MissingBranchOnTheRemoteShowsTheCommandFailure) {
    init_bare_repo(path("remote.git"));
    // The new repository's main has no commits, so git cannot resolve the name and reports a fatal
    // error. The text after "fatal: " is left unchecked.
    std::string message = stop_message([&] { git_stdout(path("remote.git"), {"log", "main", "--oneline"}); });
    EXPECT_TRUE(message.starts_with("git [\"log\", \"main\", \"--oneline\"] failed in \"" +
                                    text_of(path("remote.git")) + "\": fatal: "))
        << message;
}

// ---- The program as its runner reports it ----------------------------------------------

class RoundTripProgramOnRealGit : public GitFixturesOnRealGit {};

// The program is not meant to reach the tool's home when it skips, but if
// it did, it would find a private one.
class RoundTripProgram : public testing::Test {
    TempDir home_;
    ScopedEnv qev_home_{"QEV_HOME", text_of(home_.path())};
};

platform::Finished run_program() {
    // The program is affected by a test only through the environment it inherits, so PATH and the
    // other variables must be set before this call.
    auto child = platform::Child::spawn({.program = QEV_ROUNDTRIP, .args = {}});
    // The message is joined from adjacent literals, so QEV_ROUNDTRIP has to be defined as a string
    // literal. A non-zero exit is not an error here and comes back in exit_code; the exceptions
    // are for failing to start or to wait.
    if (!child) throw std::system_error(child.error(), "starting " QEV_ROUNDTRIP);
    auto finished = child->wait();
    if (!finished) throw std::system_error(finished.error(), "waiting for " QEV_ROUNDTRIP);
    return *finished;
}

// GoogleTest's own line for a passed case. The skip tests expect it too, because a case that skips
// returns normally and is counted as passed, not as skipped.
constexpr std::string_view passed = "[       OK ] roundtrip.sync_pull_push_round_trip";

TEST_F(RoundTripProgram, SkipsWithOnlyTheSkipLineWhenGitIsAbsent) {
    TempDir empty;
    ScopedEnv path("PATH", text_of(empty.path()));
    platform::Finished finished = run_program();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, skip_line);
    EXPECT_NE(finished.out.find(passed), std::string::npos) << finished.out;
}

TEST_F(RoundTripProgram, SkipsWhenGitFailsOnVersion) {
    test::FakeGitOnPath git(true);
    ScopedEnv failing("FAKE_GIT_VERSION_EXIT", "1");
    platform::Finished finished = run_program();
    EXPECT_EQ(finished.exit_code, 0);
    EXPECT_EQ(finished.err, skip_line);
    EXPECT_NE(finished.out.find(passed), std::string::npos) << finished.out;
}

TEST_F(RoundTripProgramOnRealGit, ReportsAStopAsAFailedCaseWithItsMessage) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    // Refuses clone alone and forwards the rest, so the program gets past creating its remote and
    // stops at the clone. The this-> is needed because the variable git being declared hides the
    // fixture's function inside its own initialiser.
    ScriptGit git(
        "case \"$1\" in clone) echo 'fatal: no cloning today' >&2; exit 128;; esac\n"
        "exec '" + text_of(this->git()) + "' \"$@\"\n",
        ScriptGit::Placement::First);
    platform::Finished finished = run_program();
    EXPECT_EQ(finished.exit_code, 1);
    EXPECT_NE(finished.out.find("git clone failed: fatal: no cloning today\n"), std::string::npos)
        << finished.out;
    EXPECT_NE(finished.out.find("[  FAILED  ] roundtrip.sync_pull_push_round_trip"), std::string::npos)
        << finished.out;
}

TEST_F(RoundTripProgramOnRealGit, RoundTripPassesWithAGitThatRejectsInitialBranch) {
    if (test::on_windows) GTEST_SKIP() << "the stand-in git is a shell script";
    ScriptGit old_git(old_git_body(git(), path("log")), ScriptGit::Placement::First);
    platform::Finished finished = run_program();
    EXPECT_EQ(finished.exit_code, 0) << finished.out;
    EXPECT_EQ(finished.err, "");
    EXPECT_NE(finished.out.find(passed), std::string::npos) << finished.out;
    // The fallback really was taken, and the library ran through the same git.
    std::string log = test::read_text(path("log"));
    EXPECT_NE(log.find("init --bare --initial-branch=main"), std::string::npos) << log;
    EXPECT_NE(log.find("clone-a push origin "), std::string::npos) << log;
    EXPECT_NE(log.find("clone-a rebase -X theirs origin/"), std::string::npos) << log;
}

}  // namespace
}  // namespace qev::roundtrip
