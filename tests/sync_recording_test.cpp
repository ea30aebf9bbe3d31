/*
 * Tests how the outcome of a git run becomes sync bookkeeping in the settings file. The first
 * tests check pure functions: the backoff schedule, the reading of git's stderr, and timestamp
 * arithmetic. The Recording tests then seed a settings file in a temporary home, record outcomes
 * through the public calls and load the file again to compare. The last group does the same from
 * several threads and processes at once, where the test binary starts itself with a filter and an
 * environment variable that picks the child's role, and finally kills such children in mid-loop to
 * check that the file stays readable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include "platform/platform.hpp"
#include "json_reference.hpp"
#include "support.hpp"

namespace qev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

// Wraps an error in the failed side of a GitResult, so that tests can pass any error kind straight
// to record_sync_outcome.
GitResult failure(GitError error) { return std::unexpected(std::move(error)); }
GitResult nonzero(std::string stderr_text) { return failure(git_error::Nonzero{std::move(stderr_text)}); }
// Holds some output text, which the recording tests never look at: a result with a value is enough
// to count as a success.
const GitResult success = GitResult("output");
const GitResult timeout = failure(git_error::Timeout{});

// ---- Backoff, remote test and timestamps ----------------------------------------------

TEST(BackoffDelay, FollowsTheSchedule) {
    // The index counts from zero, so the first failure waits 60 seconds. From index 5 on the delay
    // stays at one day, and the largest 32-bit index must give that day too rather than run past
    // the schedule.
    struct Case {
        std::uint32_t index;
        std::chrono::seconds delay;
    };
    for (auto [index, delay] : {Case{0, 60s}, Case{1, 300s}, Case{2, 900s}, Case{3, 3600s}, Case{4, 21600s},
                                Case{5, 86400s}, Case{6, 86400s}, Case{4294967295u, 86400s}}) {
        EXPECT_EQ(backoff_delay(index), delay) << index;
    }
}

// One row of the two stderr tables below: the text to classify, the answer expected for it, and a
// label that is printed when the row fails.
struct StderrCase {
    const char* what;
    const char* text;
    bool holds;
};

// Texts as git and the hosts write them; the ones real git can be made to
// write here are also made so by the real-git tests of sync_test.
TEST(IsRemoteNotFound, TellsAMissingRemoteFromAStatusCodeAndGitsOwnWords) {
    // The rows come in near pairs, so a plain search for "404" cannot pass. A status 404 after the
    // quoted URL counts, while a 404 inside the URL, a path, an object id or a longer number such
    // as 14045 does not. The apostrophe in "couldn't" must not be taken for an opening quote that
    // hides the "(404)" after it.
    const StderrCase cases[] = {
        {"smart HTTP", "remote: Not Found\nfatal: repository 'https://h/team-404/notes.git/' not found\n", true},
        {"ssh", "fatal: '/srv/notes.git' does not appear to be a git repository\n"
                "fatal: Could not read from remote repository.\n\nPlease make sure you have the correct access "
                "rights\nand the repository exists.\n", true},
        {"git daemon", "fatal: remote error: access denied or repository not exported: /notes.git\n", true},
        {"a host's words", "ERROR: Repository not found.\nfatal: Could not read from remote repository.\n", true},
        {"a host's remote line", "remote: Repository unavailable\n", true},
        {"curl's status", "fatal: unable to access 'https://h/notes.git/': The requested URL returned error: 404\n",
         true},
        {"the status after a URL that holds 404",
         "fatal: unable to access 'http://h/team-404/x.git/': The requested URL returned error: 404\n", true},
        {"an RPC's status", "error: RPC failed; HTTP 404 curl 22 The requested URL returned error: 404\n", true},
        {"a status line", "HTTP/1.1 404 Not Found\r\n", true},
        {"in brackets, after an apostrophe", "remote: couldn't serve it (404)\n", true},
        {"a URL that holds 404, unreachable",
         "fatal: unable to access 'http://h/team-404/notes.git/': Could not resolve host: h\n", false},
        {"a path that holds 404", "fatal: unable to access 'https://h/issue-404-notes.git/': Empty reply from server\n",
         false},
        {"a quoted name with a space", "fatal: unable to access 'http://h/team 404/x.git/': Recv failure\n", false},
        {"a URL unquoted", "fatal: unable to connect to h/team-404/notes.git: Connection refused\n", false},
        {"a push's remote line", "To /srv/team 404/notes.git\n ! [rejected]        main -> main (fetch first)\n",
         false},
        {"a fetch's remote line", "From https://h/team 404/notes\nerror: some local refs could not be updated\n",
         false},
        {"ids of a lost race", " + a404bc1...def4041 main -> main (forced update)\n", false},
        {"ids a ref lock names",
         "error: cannot lock ref 'refs/heads/main': is at 4043f0e9c1d2b3a4e5f60718293a4b5c6d7e8f90 but expected "
         "1234404abcdef0123456789abcdef0123456789a\n", false},
        {"a non-fast-forward push", " ! [rejected]        main -> main (non-fast-forward)\n", false},
        {"a longer number", "error 14045", false},
        {"a word with letters", "id404 404x x404", false},
        {"other words", "repository not found\nremote: repository gone\n40 4\n", false},
        {"nothing", "", false},
    };
    for (const auto& [what, text, missing] : cases) EXPECT_EQ(is_remote_not_found(text), missing) << what;
}

TEST(NeedsCredentials, TellsARemoteThatWantedCredentials) {
    // "Permission denied" alone does not decide it: ssh's line with the methods in brackets
    // counts, but the same words about a file git cannot open do not. A missing or unreachable
    // remote is no credentials problem either.
    const StderrCase cases[] = {
        {"no prompt", "fatal: could not read Username for 'https://h': terminal prompts disabled\n", true},
        {"no terminal", "fatal: could not read Password for 'https://me@h': No such device or address\n", true},
        {"refused", "remote: Invalid username or password.\nfatal: Authentication failed for 'https://h/x.git/'\n",
         true},
        {"ssh", "git@h: Permission denied (publickey).\r\nfatal: Could not read from remote repository.\n", true},
        {"ssh with passwords", "me@h: Permission denied (publickey,password).\n", true},
        {"Git Credential Manager", "fatal: Cannot prompt because user interactivity has been disabled.\n", true},
        {"a file", "error: cannot open .git/FETCH_HEAD: Permission denied\n", false},
        {"a missing remote", "fatal: repository 'https://h/x.git/' not found\n", false},
        {"unreachable", "fatal: unable to access 'https://h/x.git/': Could not resolve host: h\n", false},
        {"nothing", "", false},
    };
    for (const auto& [what, text, needed] : cases) EXPECT_EQ(qev::needs_credentials(text), needed) << what;
}

// Covers the carry into the next month, year and leap day, the conversion of offsets to UTC, and
// the clamping of results to the years 0000 to 9999.
TEST(NextRetryTimestamp, AddsTheDelayAndWritesUtc) {
    struct Case {
        const char* from;
        std::chrono::seconds delay;
        const char* expected;
    };
    // With an offset, 23:59:30+01:30 is 22:29:30Z before the delay is added. Fractions of a second
    // are dropped, and second 60 rolls over to the next midnight. 0000-01-01T00:30:00+01:00 would
    // fall in the year before 0000, so it is held at the first representable second. The largest
    // possible delay must end at the upper limit without overflowing on the way.
    for (auto [from, delay, expected] : {
             Case{"2025-01-31T23:59:30Z", 60s, "2025-02-01T00:00:30Z"},
             Case{"2025-12-31T23:00:00Z", 86400s, "2026-01-01T23:00:00Z"},
             Case{"2024-02-28T12:00:00Z", 86400s, "2024-02-29T12:00:00Z"},
             Case{"2025-02-28T12:00:00Z", 86400s, "2025-03-01T12:00:00Z"},
             Case{"2025-01-31T23:59:30.999Z", 0s, "2025-01-31T23:59:30Z"},
             Case{"2025-01-31t23:59:30z", 1s, "2025-01-31T23:59:31Z"},
             Case{"2025-01-31T23:59:30+01:30", 0s, "2025-01-31T22:29:30Z"},
             Case{"2025-01-31T23:59:30-00:30", 60s, "2025-02-01T00:30:30Z"},
             Case{"2016-12-31T23:59:60Z", 0s, "2017-01-01T00:00:00Z"},
             Case{"1969-12-31T23:59:59Z", 1s, "1970-01-01T00:00:00Z"},
             Case{"9999-12-31T23:59:00Z", 86400s, "9999-12-31T23:59:59Z"},
             Case{"0000-01-01T00:30:00+01:00", 0s, "0000-01-01T00:00:00Z"},
             Case{"2025-01-31T00:00:00Z", std::chrono::seconds::max(), "9999-12-31T23:59:59Z"},
         }) {
        EXPECT_EQ(next_retry_timestamp(from, delay), expected) << from;
    }
}

TEST(NextRetryTimestamp, ReturnsInvalidTextUnchanged) {
    // The delay is 60 seconds rather than zero, so a text that was wrongly accepted would come
    // back changed. Rejected here are impossible dates such as February 30, a second of 61 where
    // 60 is still accepted above, an offset without its colon, a fraction without digits, and
    // years or months of the wrong width.
    for (const char* text : {"", "now", "2025-02-30T00:00:00Z", "2025-13-01T00:00:00Z", "2025-00-01T00:00:00Z",
                             "2025-01-31T24:00:00Z", "2025-01-31T23:60:00Z", "2025-01-31T23:59:61Z",
                             "2025-01-31T23:59:30", "2025-01-31 23:59:30Z", "2025-01-31T23:59:30+0100",
                             "2025-01-31T23:59:30+24:00", "2025-01-31T23:59:30.Z", "2025-01-31T23:59:30ZZ",
                             "+2025-01-31T23:59:30Z", "25-01-31T23:59:30Z", "2025-1-31T23:59:30Z"}) {
        EXPECT_EQ(next_retry_timestamp(text, 60s), text);
    }
}

// The form has a fixed width and runs from year down to second, so comparing two such texts as
// strings also compares their times. Several tests below rely on that.
const std::regex timestamp_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST(NowTimestamp, IsTheClockInWholeSeconds) {
    using std::chrono::floor;
    using std::chrono::seconds;
    using std::chrono::system_clock;
    // Written at the seconds before and after, so the text can be compared.
    auto write = [](system_clock::time_point at) {
        // Adding the seconds since the epoch to the epoch itself gives the present time, written
        // by the same code that writes retry times.
        return next_retry_timestamp("1970-01-01T00:00:00Z", floor<seconds>(at.time_since_epoch()));
    };
    // The three calls must stay in this order. The clock may tick between them, so the test
    // brackets the text between two readings instead of expecting an exact match.
    std::string before = write(system_clock::now());
    std::string now = now_timestamp();
    std::string after = write(system_clock::now());
    EXPECT_TRUE(std::regex_match(now, timestamp_form)) << now;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// ---- Recording ---------------------------------------------------------------------

class Recording : public testing::Test {
protected:
    // Stores a record as the starting point of a test. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    static SyncSettings saved(SyncSettings settings) {
        EXPECT_TRUE(save_sync_settings(settings).has_value());
        return settings;
    }

    // Must be declared before home_, whose initializer reads this path. Members are destroyed in
    // reverse order, so the variable's guard also goes before the directory does.
    TempDir temp_;
    ScopedEnv home_{"QEV_HOME", temp_.path().string()};
};

TEST_F(Recording, FailuresInARowFollowTheBackoff) {
    // One delay for each failure in turn. The day stands twice to show that the seventh failure no
    // longer lengthens the wait.
    const std::vector<std::chrono::seconds> delays{60s, 300s, 900s, 3600s, 21600s, 86400s, 86400s};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        record_sync_outcome(timeout);
        SyncSettings settings = load_sync_settings();
        EXPECT_EQ(settings.consecutive_failures, i + 1);
        EXPECT_EQ(settings.last_failure_reason, "timeout");
        // Fatal on purpose: the lines below dereference both optionals.
        ASSERT_TRUE(settings.last_failure_ts && settings.next_retry_after_ts);
        EXPECT_TRUE(std::regex_match(*settings.last_failure_ts, timestamp_form));
        EXPECT_TRUE(std::regex_match(*settings.next_retry_after_ts, timestamp_form));
        // The retry time is worked out from the stored failure time, not from a fresh clock
        // reading, so a slow run cannot upset the comparison. For the fourth failure, i is 3 and
        // the distance is 3600 seconds.
        EXPECT_EQ(*settings.next_retry_after_ts, next_retry_timestamp(*settings.last_failure_ts, delays[i]))
            << "failure " << i + 1;
    }
}

TEST_F(Recording, CountSaturates) {
    SyncSettings before;
    // The largest 32-bit value. One more failure would wrap an unchecked counter to 0 and start
    // the backoff again at 60 seconds, so the count must stay and the wait must remain a day.
    before.consecutive_failures = 4294967295u;
    saved(before);
    record_sync_outcome(failure(git_error::SpawnFailed{}));
    SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 4294967295u);
    EXPECT_EQ(after.next_retry_after_ts, next_retry_timestamp(*after.last_failure_ts, 86400s));
}

TEST_F(Recording, SuccessClearsTheFailureBookkeepingOnly) {
    // Every field set here differs from what a cleared record would hold, so a success that wiped
    // too much would show. The acked_ts is deliberately no timestamp: recording has to carry it
    // through without parsing it.
    SyncSettings before;
    before.state = SyncState::Failing;
    before.remote_url = "https://example.com/r.git";
    before.acked_ts = "whenever";
    before.consecutive_failures = 4;
    before.recovered_aborts = 2;
    before.last_failure_ts = "2025-01-31T23:59:30Z";
    before.last_failure_reason = "timeout";
    before.next_retry_after_ts = "2025-02-01T05:59:30Z";
    saved(before);
    record_sync_outcome(success);
    // Built from the old record with four fields cleared, then compared as a whole. The Failing
    // state and the two recovered aborts therefore have to survive a success.
    SyncSettings expected = before;
    expected.consecutive_failures = 0;
    expected.last_failure_ts.reset();
    expected.last_failure_reason.reset();
    expected.next_retry_after_ts.reset();
    EXPECT_EQ(load_sync_settings(), expected);
}

TEST_F(Recording, MissingRemoteKeepsCountAndRetryTime) {
    for (const char* stderr_text : {"ERROR: Repository not found.\nfatal: Could not read from remote repository.",
                                    "fatal: unable to access 'https://h/r.git/': The requested URL returned error: 404"}) {
        // Saved afresh for each text, since the first round leaves the state at Failing and would
        // hide a second round that failed to set it.
        SyncSettings before;
        before.consecutive_failures = 3;
        before.last_failure_ts = "2025-01-31T23:59:30Z";
        before.next_retry_after_ts = "2025-02-01T00:59:30Z";
        saved(before);
        // Taken before the recording, so the new failure time can be bracketed between this and a
        // later reading. The old time from January lies well below it.
        std::string earliest = now_timestamp();
        record_sync_outcome(nonzero(stderr_text));
        SyncSettings after = load_sync_settings();
        EXPECT_EQ(after.state, SyncState::Failing);
        // A missing remote does not feed the backoff: the count stays at 3 and the old retry time
        // stands, while state, reason and failure time are updated.
        EXPECT_EQ(after.consecutive_failures, 3u);
        EXPECT_EQ(after.next_retry_after_ts, "2025-02-01T00:59:30Z");
        EXPECT_EQ(after.last_failure_reason, "remote-404");
        ASSERT_TRUE(after.last_failure_ts);
        EXPECT_GE(*after.last_failure_ts, earliest);
        EXPECT_LE(*after.last_failure_ts, now_timestamp());
    }
}

// Starts from an empty home, so there is no earlier retry time to keep. None may be invented, and
// the count stays at zero.
TEST_F(Recording, MissingRemoteWithoutRetryTimeSchedulesNone) {
    record_sync_outcome(nonzero("remote: Repository not found."));
    SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 0u);
    EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
}

// An I/O error whose message mentions 404 is still an I/O error.
class Http404Category : public std::error_category {
public:
    const char* name() const noexcept override { return "http"; }
    // Ignores the error value, so any code in this category carries a message that looks like a
    // missing remote.
    std::string message(int) const override { return "HTTP 404 Not Found"; }
};
// A std::error_code refers to its category by address, so the category needs to outlive the codes
// made from it. At namespace scope it does.
const Http404Category http_404_category;

// Also checks that these errors, unlike a missing remote, leave the state at Unset and do schedule
// a retry.
TEST_F(Recording, StoresTheFailureReason) {
    struct Case {
        const char* name;
        GitError error;
        std::string reason;
    };
    // The message text differs between platforms, so the expected reason is built from the same
    // code instead of being written out.
    std::error_code broken_pipe = std::make_error_code(std::errc::broken_pipe);
    // The stderr text is trimmed at both ends only: the line break and the indent inside "fatal:
    // bad\n  second line" stay. Text that is empty or all white space, including white space
    // beyond ASCII, leaves the bare prefix with its trailing blank.
    const std::vector<Case> cases{
        {"spawn", git_error::SpawnFailed{}, "spawn-failed"},
        {"timeout", git_error::Timeout{}, "timeout"},
        {"io", git_error::Io{broken_pipe}, "io: " + broken_pipe.message()},
        {"io_mentioning_404", git_error::Io{std::error_code(1, http_404_category)}, "io: HTTP 404 Not Found"},
        {"nonzero_empty", git_error::Nonzero{""}, "nonzero: "},
        {"nonzero_white_space", git_error::Nonzero{" \t\r\n\xE2\x80\x83\n"}, "nonzero: "},
        {"nonzero_trimmed", git_error::Nonzero{"\nfatal: bad\n  second line  \n\n"},
         "nonzero: fatal: bad\n  second line"},
    };
    for (const Case& c : cases) {
        record_sync_outcome(failure(c.error));
        SyncSettings after = load_sync_settings();
        EXPECT_EQ(after.last_failure_reason, c.reason) << c.name;
        EXPECT_EQ(after.state, SyncState::Unset) << c.name;
        EXPECT_TRUE(after.next_retry_after_ts.has_value()) << c.name;
    }
    // The cases share one home and no success comes between them, so the count grows by one per
    // case. A failure kind that was not counted would leave it short.
    EXPECT_EQ(load_sync_settings().consecutive_failures, cases.size());
}

TEST_F(Recording, RecoveredAbortsCountAloneAndSaturate) {
    SyncSettings before;
    before.consecutive_failures = 2;
    before.last_failure_reason = "timeout";
    // One below the 32-bit maximum: the first recorded abort reaches it, and the second must leave
    // it there instead of wrapping to 0. Comparing whole records also shows that the failure count
    // and reason are not touched.
    before.recovered_aborts = 4294967294u;
    saved(before);
    record_recovered_abort();
    SyncSettings expected = before;
    expected.recovered_aborts = 4294967295u;
    EXPECT_EQ(load_sync_settings(), expected);
    record_recovered_abort();
    EXPECT_EQ(load_sync_settings(), expected);
}

TEST(RecordingUnsaved, GoesOnWhenTheFileCannotBeWritten) {
    TempDir temp;
    // The home is a regular file, so no settings file can be created beneath it. The three
    // recording calls must return without throwing, and must not replace the file that stands in
    // the way.
    test::write_text(temp / "home", "a regular file");
    ScopedEnv home("QEV_HOME", (temp / "home").string());
    record_sync_outcome(timeout);
    record_sync_outcome(success);
    record_recovered_abort();
    EXPECT_EQ(test::read_text(temp / "home"), "a regular file");
}

// A "sync" value this library does not know, as a newer tool may write:
// the fields recording never changes are written back as stored even when
// that value makes the record unreadable, and members the record does not
// define stay after its ten fields.
TEST_F(Recording, KeepsWhatItDoesNotKnowInTheRecord) {
    // The members of an object without its braces, so that each case can append its own member
    // before the object is closed.
    const std::string stored = R"("state": "enabled", "remote_url": "https://example.invalid/r.git", )"
                               R"("last_prompted_ts": "2025-01-01T00:00:00Z", "remind_after_ts": null, )"
                               R"("acked_ts": "2025-01-02T00:00:00Z", "consecutive_failures": 2)";
    struct Case {
        const char* name;
        std::string member;    // added to the stored record, or replacing its field
        std::string expected;  // the record after one recovered abort
    };
    // The fields that come out the same in each case. The expected records are put together from
    // this piece, the bookkeeping below and the parts that vary.
    const std::string kept_fields = R"("remote_url": "https://example.invalid/r.git", )"
                                    R"("last_prompted_ts": "2025-01-01T00:00:00Z", "remind_after_ts": null, )";
    const std::string bookkeeping = R"("recovered_aborts": 1, "last_failure_ts": null, )"
                                    R"("last_failure_reason": null, "next_retry_after_ts": null)";
    // The failure count tells whether the old record could be read. Where it could, the stored 2
    // is kept. Where a value made it unreadable, counting starts over from 0, yet the other stored
    // fields, even the odd value itself, are written back. The number 1e400 is beyond the range of
    // a double and still has to come through.
    const std::vector<Case> cases{
        {"unknown_state", R"("state": "paused")",
         R"({"state": "paused", )" + kept_fields +
             R"("acked_ts": "2025-01-02T00:00:00Z", "consecutive_failures": 0, )" + bookkeeping + "}"},
        {"counter_with_a_fraction", R"("consecutive_failures": 3.0)",
         R"({"state": "enabled", )" + kept_fields +
             R"("acked_ts": "2025-01-02T00:00:00Z", "consecutive_failures": 0, )" + bookkeeping + "}"},
        {"time_as_a_number", R"("acked_ts": 1735689600000)",
         R"({"state": "enabled", )" + kept_fields + R"("acked_ts": 1735689600000, "consecutive_failures": 0, )" +
             bookkeeping + "}"},
        {"unknown_member", R"("account_id": 42)",
         R"({"state": "enabled", )" + kept_fields +
             R"("acked_ts": "2025-01-02T00:00:00Z", "consecutive_failures": 2, )" + bookkeeping +
             R"(, "account_id": 42})"},
        {"unknown_member_of_an_unreadable_record", R"("state": "paused", "account_id": {"a": [1e400]})",
         R"({"state": "paused", )" + kept_fields +
             R"("acked_ts": "2025-01-02T00:00:00Z", "consecutive_failures": 0, )" + bookkeeping +
             R"(, "account_id": {"a": [1e400]}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A repeated key is read from its last value, in its first place.
        test::write_text(settings_path(), R"({"theme": "dark", "sync": {)" + stored + ", " + c.member + "}}");
        record_recovered_abort();
        // Reads the raw JSON rather than calling load_sync_settings, because values such as the
        // state "paused" have no place in a SyncSettings.
        const auto written = reference::parse(test::read_text(settings_path()));
        EXPECT_EQ(written["sync"], reference::parse(c.expected));
        EXPECT_EQ(written["theme"], "dark");
    }
    // The one change of the state this library makes is still made.
    test::write_text(settings_path(), R"({"sync": {"state": "paused", "remote_url": "u"}})");
    // The stored state is unknown here as well, but a missing remote sets the state itself, so
    // "paused" gives way to "failing" while the URL is kept.
    record_sync_outcome(nonzero("ERROR: Repository not found."));
    const auto written = reference::parse(test::read_text(settings_path()));
    EXPECT_EQ(written["sync"]["state"], "failing");
    EXPECT_EQ(written["sync"]["remote_url"], "u");
}

// ---- Concurrent recording ------------------------------------------------------------

constexpr int recordings_per_writer = 40;

// The load of one writer: 40 failures and 40 aborts in alternation. Each call is a read, change
// and write of the same file, so two writers that overlapped without a lock would lose counts. No
// success is recorded, as that would reset the failure count.
void record_many() {
    for (int i = 0; i < recordings_per_writer; ++i) {
        record_sync_outcome(timeout);
        record_recovered_abort();
    }
}

TEST_F(Recording, CountsEveryOutcomeFromSeveralThreads) {
    constexpr int writers = 4;
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i) threads.emplace_back(record_many);
    // Destroying a jthread joins it, so the settings are loaded only after the last writer has
    // finished. Four writers then make 160 of each count.
    threads.clear();
    SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, writers * recordings_per_writer);
    EXPECT_EQ(after.recovered_aborts, writers * recordings_per_writer);
}

// Runs only inside the second process that the test below starts.
TEST(RecordingChildProcess, RecordsOutcomes) {
    // In an ordinary run of the whole binary the variable is not set, and the test skips itself
    // instead of writing to whatever home is configured.
    if (!platform::env_get("QEV_RECORDING_CHILD")) GTEST_SKIP() << "runs as a child process only";
    record_many();
}

TEST_F(Recording, CountsEveryOutcomeFromTwoProcesses) {
    // Has to be set before the spawn, because the child takes its role and its QEV_HOME from the
    // environment it is started with.
    ScopedEnv child_mode("QEV_RECORDING_CHILD", "1");
    // The first argument is the path of this test binary, so the child runs the same code,
    // narrowed by the filter to a single test.
    auto child = platform::Child::spawn({.program = testing::internal::GetArgvs().at(0),
                                         .args = {"--gtest_filter=RecordingChildProcess.RecordsOutcomes"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Runs while the child is recording too, which is the point of the test. Waiting for the child
    // first would leave nothing to contend.
    record_many();
    auto finished = child->wait();
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    ASSERT_TRUE(finished->success()) << finished->out << finished->err;
    // Exit status alone proves little: a run whose only test was skipped, or whose filter matched
    // nothing, also ends in success. The summary line shows that the child's test really ran.
    ASSERT_NE(finished->out.find("[  PASSED  ] 1 test"), std::string::npos) << finished->out;
    SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, 2 * recordings_per_writer);
    EXPECT_EQ(after.recovered_aborts, 2 * recordings_per_writer);
}

// Runs only inside the processes that the test below starts.
TEST(RecordingChildProcess, RecordsABurst) {
    if (platform::env_get("QEV_RECORDING_CHILD") != "burst") GTEST_SKIP() << "runs as a child process only";
    // The threads are joined when the vector goes out of scope, so the process does not end before
    // its 40 aborts are recorded.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < 10; ++n) record_recovered_abort();
        });
    }
}

// QEV_BURSTS overrides the number of rounds. Text that is not a number becomes 0 through atoi, and
// then no burst is run.
int bursts_wanted() {
    const char* text = std::getenv("QEV_BURSTS");
    return text ? std::atoi(text) : (test::on_windows ? 2 : 20);
}

// Six processes of four threads each record at once, with nobody stalled:
// the waits for the lock go on while the others get on, so no count is
// lost however long the burst lasts.
TEST_F(Recording, ABurstOfRecordingsLosesNoCount) {
    ScopedEnv child_mode("QEV_RECORDING_CHILD", "burst");
    constexpr std::uint32_t per_burst = 6 * 4 * 10;
    const int bursts = bursts_wanted();
    for (int burst = 1; burst <= bursts; ++burst) {
        // All six children are started before any is waited for, so that their recordings overlap.
        std::vector<platform::Child> children;
        for (int i = 0; i < 6; ++i) {
            auto child = platform::Child::spawn({.program = testing::internal::GetArgvs().at(0),
                                                 .args = {"--gtest_filter=RecordingChildProcess.RecordsABurst"}});
            ASSERT_TRUE(child.has_value()) << child.error().message();
            children.push_back(std::move(*child));
        }
        for (auto& child : children) {
            auto finished = child.wait();
            ASSERT_TRUE(finished.has_value()) << finished.error().message();
            ASSERT_TRUE(finished->success()) << finished->out << finished->err;
        }
        // The home is kept between bursts, so the count adds up: 240 after the first burst and 720
        // after the third. The check is fatal because one lost count would make each later burst
        // fail as well.
        ASSERT_EQ(load_sync_settings().recovered_aborts, per_burst * burst) << "burst " << burst;
    }
}

// Runs only inside the processes that the test below kills.
TEST(RecordingChildProcess, RecordsUntilKilled) {
    if (platform::env_get("QEV_RECORDING_CHILD") != "forever") GTEST_SKIP() << "runs as a child process only";
    // Never ends by itself; the parent has to kill the process. The record gains its failure
    // fields and loses them again in each round, so kills can land on writes of different content.
    for (;;) {
        record_sync_outcome(nonzero("fatal: unable to access\n"));
        record_recovered_abort();
        record_sync_outcome(success);
    }
}

// QEV_KILLS overrides the number of rounds, with the same atoi rule as for the bursts: text
// without a number means none.
int kills_wanted() {
    const char* text = std::getenv("QEV_KILLS");
    return text ? std::atoi(text) : 60;
}

TEST_F(Recording, SettingsFileSurvivesKillsAtAnyMoment) {
    // An ordered_json keeps its members in order and compares them in order, so the check after
    // each kill also notices members that were moved. The nested values, the null, the fraction
    // and the escapes are there to be carried through unchanged.
    const auto others = nlohmann::ordered_json::parse(R"({
        "theme": "dark",
        "sync": {"state": "enabled", "remote_url": "https://example.invalid/r.git"},
        "recent": ["a", "b", {"c": null}],
        "window": {"w": 800, "h": 600.5},
        "note": "\u00e9\u0000\ud83d\ude00"
    })");
    test::write_text(settings_path(), others.dump(2));
    // The "sync" record changes with every recording and is checked by itself, so it is taken out
    // of the comparison.
    auto expected = others;
    expected.erase("sync");

    ScopedEnv child_mode("QEV_RECORDING_CHILD", "forever");
    // Printed in the trace of each round, so that the delays of a failed run can be drawn again.
    // The timing of the processes themselves is not repeatable.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // Each kill lands at a random moment after the child's first write, so
    // every one hits the recording loop whatever the machine's load.
    std::uniform_int_distribution<int> moment_us(0, 20'000);
    // The abort count found after the previous kill. The wait below takes any other value as proof
    // that the new child has begun to record.
    std::uint32_t aborts = 0;
    const int kills = kills_wanted();
    for (int kill = 0; kill < kills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
        auto child = platform::Child::spawn({.program = testing::internal::GetArgvs().at(0),
                                             .args = {"--gtest_filter=RecordingChildProcess.RecordsUntilKilled"}});
        ASSERT_TRUE(child.has_value()) << child.error().message();
        // Ends the wait if the child never records. It uses the steady clock, so a change of the
        // system time cannot shorten or stretch it.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (load_sync_settings().recovered_aborts == aborts) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never recorded";
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
        child->terminate_tree();
        // Only the wait itself has to succeed, since a killed child has no good exit status. It
        // must come before the file is read, so that no write is still under way.
        ASSERT_TRUE(child->wait().has_value());

        std::string text = test::read_text(settings_path());
        // The last argument turns exceptions off: broken text gives a discarded value, which
        // is_object rejects, and the assertion can then print the file.
        auto found = nlohmann::ordered_json::parse(text, nullptr, false);
        ASSERT_TRUE(found.is_object()) << text;
        ASSERT_TRUE(found.contains("sync")) << text;
        auto record = sync_settings_from_json(found["sync"]);
        ASSERT_TRUE(record.has_value()) << record.error() << "\n" << text;
        EXPECT_EQ(record->remote_url, "https://example.invalid/r.git");
        found.erase("sync");
        ASSERT_EQ(found, expected) << text;
        // Carried into the next round. With a stale value here the wait would end at once, and the
        // kill could hit a child that had not yet begun to record.
        aborts = record->recovered_aborts;
    }
    // Killed writes leave temporary files; their writers are gone, so the
    // next write clears them away, however new they are.
    auto is_temporary = [](const fs::path& path) {
        return path.filename().string().starts_with(".settings.json.tmp-");
    };
    // Looks before the final recording below, so that what is found is what the kills left behind.
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
        EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos)
            << "a kill left a file that could not be read: " << entry.path();
    }
    // This single write is what has to clear the temporary files; the loop after it checks that
    // none remain.
    record_sync_outcome(success);
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
        EXPECT_FALSE(is_temporary(entry.path())) << "left behind: " << entry.path();
    }
}

}  // namespace
}  // namespace qev
