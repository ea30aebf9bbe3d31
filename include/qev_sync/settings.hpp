// The tool's home directory, its shared settings.json, and the sync record
// kept there under "sync".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace qev {

// ---- The record ------------------------------------------------------------------

// The member "sync" of settings.json. Times are RFC 3339 texts as the file
// holds them (format_timestamp and parse_timestamp in
// <qev_sync/timestamp.hpp>): a text another program wrote is kept as written.
enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

struct SyncSettings {
    SyncState state = SyncState::Unset;
    std::optional<std::string> remote_url;
    std::optional<std::string> last_prompted_ts;
    std::optional<std::string> remind_after_ts;
    std::optional<std::string> acked_ts;
    std::uint32_t consecutive_failures = 0;
    std::uint32_t recovered_aborts = 0;
    std::optional<std::string> last_failure_ts;
    std::optional<std::string> last_failure_reason;
    std::optional<std::string> next_retry_after_ts;

    bool operator==(const SyncSettings&) const = default;
};

// ---- The file ---------------------------------------------------------------------
//
// Every call here resolves the home directory anew (nothing is cached), so
// a change of QEV_HOME takes effect at the next call; and every call may be
// made from any thread at any time.

// Resolution order: QEV_HOME, then LOCALAPPDATA/qev, then
// USERPROFILE/AppData/Local/qev, then, not on Windows, XDG_DATA_HOME/qev
// (when absolute) or HOME/.local/share/qev; a variable that is empty counts
// as unset. home_dir creates the directory when it is missing. Each throws
// std::runtime_error, with a message for people, when the home directory
// cannot be found or created ("Failed to create QEV_HOME directory: ...").
std::filesystem::path home_dir();
// Where the home would be without QEV_HOME; not created.
std::filesystem::path default_home_dir();
// home_dir() / "settings.json".
std::filesystem::path settings_path();

// The record as the file holds it. Throws what home_dir throws; otherwise
// never fails: anything unusable (no file, one that is not a JSON object, a
// "sync" that is not a record, a file of more than 64 MiB, which is not
// read) gives the default record.
SyncSettings load_sync_settings();

// Rewrites settings.json with "sync" replaced and every other member kept as
// written. When settings.json is a symbolic link, the file it finally names
// is rewritten and the link kept. Apart from the stop of home_dir, nothing
// is thrown: running out of memory fails the save like any other error.
//
// A settings.json that was read in full and is not a JSON object is kept as
// settings.json.unreadable-<UTC time> (a second name for the same file, made
// before the new one takes the name, so there is never a moment without a
// settings.json), never overwritten. It is never judged by one look: one
// written within the last second is left alone and the save fails with
// std::errc::resource_unavailable_try_again, since another program may be
// saving it in place; an older one is read again after a short pause and
// must be unchanged. Any other failure to read it (no permission, no free
// descriptors, an I/O error) is returned, and the file is left as it was;
// so is a file marked read-only, with permission denied, and a file of more
// than 64 MiB, with std::errc::file_too_large.
//
// Just before the new file takes the name, the name is checked to still
// hold the file read; when another writer changed it meanwhile, it is read
// again and the record saved into what it holds now. That narrows, but
// cannot close, the moment in which a writer that does not take the lock
// below loses its save: the rest of the tool should take it too (see
// update_sync_settings). Blocks for the file's reads and writes, and up to
// a second's pause when an unreadable file is looked at twice.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// Load, change and save as one step, with one read and one write of the
// file, under a lock that keeps concurrent updates from threads and
// processes from losing each other's changes: an exclusive lock on the whole
// of settings.json.lock beside it (flock on POSIX, LockFileEx on Windows).
// Any other program that writes settings.json should hold the same lock
// around its own read and write, so that neither undoes the other's save.
//
// The wait for the lock goes on while others make progress (settings.json
// keeps changing) and ends 2 s after the last change; the update then goes
// on without the lock, so a holder that is stopped or hung never holds it up
// for longer. `change` is applied again to what is read anew whenever the
// file changed under the update, so it must do nothing but change the
// record it is given; it is called on the calling thread, with the lock
// held; an exception from it leaves the file as it was and fails the
// update (std::errc::io_error, or not_enough_memory for std::bad_alloc).
// Throws what home_dir throws.
std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace qev
