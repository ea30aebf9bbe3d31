// What a sync loop's cycle tells its caller, and the two forms the
// command line prints it in, for an embedder to show or log the same way.
// Nothing here blocks or keeps state; nothing throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

enum class SyncStatus {
    InStep,         // nothing moved
    Synced,         // commits were pulled, pushed, or both
    Uncommitted,    // local changes and no commit asked for, or saved during the pull: left as they are
    Busy,           // the branch is not checked out, the user's operation or a lock of git's is in the way
    Waiting,        // the record's retry time has not come
    Offline,        // the fetch failed; not recorded
    Failed,         // a push or rebase failed; recorded, with the retry time
    Conflict,       // the replay stopped on a conflict; the user's tree untouched, and recorded
    RemoteMissing,  // the remote repository does not exist (or a lapsed token hides it); checked at the interval
};

// "in-step", "synced", ..., "remote-missing".
std::string_view status_name(SyncStatus status);

struct SyncReport {
    SyncStatus status = SyncStatus::InStep;
    std::string branch;
    std::chrono::sys_seconds at{};
    // Commits pulled and pushed, for "synced".
    std::uint64_t pulled = 0;
    std::uint64_t pushed = 0;
    // Whether the cycle committed local changes.
    bool committed = false;
    // The record's retry time, for "waiting", "failed" and "conflict".
    std::optional<std::chrono::sys_seconds> retry_at{};
    // Why git failed, in the record's form ("timeout", "nonzero: ...").
    std::optional<std::string> reason{};
    // Files in which the remote changed the same lines as a local commit,
    // whose local version the pull kept: the detail names the remote commit.
    std::vector<std::string> overwritten{};
    // For people: what is in the way, or what else happened.
    std::optional<std::string> detail{};
    // Why changes in the tree may go unseen (the system's watches ran out,
    // a network file system, a directory that cannot be read), on the first
    // report after that became so or changed, and once all is seen again,
    // on the first report after that, that it is: news of its own, whatever
    // the status. While changes may go unseen the loop also looks at the
    // interval.
    std::optional<std::string> watch{};
};

// One line for a person, its time in UTC as the record's retry times are:
// "2025-01-31T12:00:00Z main: synced, pulled 1, pushed 2". Texts that are
// not plain printable text (git's standard error, a branch or file name)
// are quoted and escaped, so a line never holds a control character or a
// line break.
std::string report_line(const SyncReport& report);

// The same as one JSON object on one line, for scripts and logs: "ts" (UTC),
// "status", "branch"; "pulled" and "pushed" for "synced"; then, when there
// is something to say, "committed", "retry_at", "reason", "overwritten",
// "detail" and "watch". Bytes that are not UTF-8 are replaced with U+FFFD.
std::string report_json(const SyncReport& report);

}  // namespace qev
