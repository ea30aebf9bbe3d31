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

// Never fails: anything unusable gives the default record.
SyncSettings load_sync_settings();

// Rewrites settings.json with "sync" replaced and every other member kept as
// written. When settings.json is a symbolic link, the file it finally names
// is rewritten and the link kept.
//
// A settings.json that was read in full and is not a JSON object is kept as
// settings.json.unreadable-<UTC time> (a second name for the same file, made
// before the new one takes the name, so there is never a moment without a
// settings.json), never overwritten. Any other failure to read it (no
// permission, no free descriptors, an I/O error) is returned, and the file
// is left as it was; so is a file marked read-only, with permission denied.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// Load, change and save as one step, with one read and one write of the
// file, under a lock (settings.json.lock beside it) that keeps concurrent
// updates from threads and processes from losing each other's changes. When
// the lock cannot be had within 2 s, or not at all, the update goes on
// without it. `change` is applied again to what is read anew when an
// unreadable file was replaced by another writer before it could be moved
// aside.
std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

namespace test_hooks {
// Runs once, after an unreadable settings.json was judged and before it is
// moved aside (and is then cleared), so that tests can put another writer's
// file there at that moment.
inline std::function<void()> before_move_aside;
}  // namespace test_hooks

}  // namespace qev
