// What one completed ReadDirectoryChangesW read means for the tree watch,
// apart from the watch itself so tests can give it crafted records and the
// errors Wine never produces (an overflow, a zero-byte completion).
#pragma once

#include "platform/windows/win32.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace qev::platform::win32 {

// What a change below one watched directory counts for. Each entry is a path
// relative to that directory, with backslashes, compared without regard to
// case as the file system compares names; an empty one is the directory.
struct WatchTargets {
    // Every change counts, except those at or below an entry of `skip`.
    bool whole = false;
    std::vector<std::wstring> skip{};
    // A change at, below or above one of these counts, skipped or not: a
    // file git renames into place, or a directory it may remove.
    std::vector<std::wstring> changes{};
    // A change at, above or below one of these asks whether it still
    // exists (and is still the same, and not being deleted).
    std::vector<std::wstring> vitals{};
};

struct ReadOutcome {
    bool changed = false;  // something counted, or may have
    bool check = false;    // see whether the vital entries still exist
    bool lost = false;     // the directory's handle is done: open it again
};

// `error` is what GetOverlappedResult gave (ERROR_SUCCESS when it succeeded)
// and `records` the bytes it reported, FILE_NOTIFY_INFORMATION records.
ReadOutcome read_outcome(const WatchTargets& targets, DWORD error, std::span<const std::byte> records);

}  // namespace qev::platform::win32
