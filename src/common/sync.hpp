// How push and pull tell the record what happened, and how its retry time
// is read; every writer of the record outside this module goes through
// these, so the counting rules live in one place.
#pragma once

#include <qev_sync/settings.hpp>
#include <qev_sync/sync.hpp>
// now_timestamp and next_retry_timestamp, which the recording writes with.
#include <qev_sync/timestamp.hpp>

namespace qev {

// Records a push's or a rebase's outcome (update_sync_settings): a success
// clears the failures; a failure counts one more, keeps its reason and time
// and sets the retry time by backoff_delay; a missing remote
// (is_remote_not_found) sets the state "failing" with reason "remote-404"
// instead. A save that fails is dropped: bookkeeping never fails its caller.
void record_sync_outcome(const GitResult& result);
// Counts one rebase an earlier run left half done that was aborted.
void record_recovered_abort();

// The record's retry time. Nothing when none is set, and nothing when
// another writer left it unreadable: such a time cannot be waited for, and
// the next outcome writes a fresh one.
std::optional<std::chrono::sys_seconds> recorded_retry_at(const SyncSettings& settings);

}  // namespace qev
