// The tool's home directory, its shared settings.json, and the sync record
// kept there under "sync".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "common/settings_json.hpp"

namespace qev {

// Resolution order: QEV_HOME, then LOCALAPPDATA/qev, then
// USERPROFILE/AppData/Local/qev; a variable that is empty counts as unset.
// Each throws std::runtime_error when the home directory cannot be found or
// created.
std::filesystem::path home_dir();
std::filesystem::path default_home_dir();
std::filesystem::path settings_path();

// Never fails: anything unusable gives the default record, also a file of
// more than 64 MiB, which is not read.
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
// update_sync_settings).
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
// file changed under the update.
std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

namespace test_hooks {
// Each runs once (and is then cleared), so that tests can put another
// writer's file in place at that moment:
// after an unreadable settings.json was judged, before it is moved aside;
inline std::function<void()> before_move_aside;
// in place of the pause before an unreadable file is looked at again;
inline std::function<void()> pause_before_second_look;
// after the new file is on disk, before the check that the old one is
// still the file read, and the rename.
inline std::function<void()> before_rename;
}  // namespace test_hooks

}  // namespace qev
