// The tool's home directory, its shared settings.json, and the sync record
// kept there under "sync".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <functional>

#include <nlohmann/json.hpp>

namespace qev {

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

nlohmann::ordered_json sync_settings_to_json(const SyncSettings& settings);
// The error text is for diagnosis only.
std::expected<SyncSettings, std::string> sync_settings_from_json(const nlohmann::ordered_json& value);

// Resolution order: QEV_HOME, then LOCALAPPDATA/qev, then
// USERPROFILE/AppData/Local/qev. Each throws std::runtime_error when the
// home directory cannot be found or created.
std::filesystem::path home_dir();
std::filesystem::path default_home_dir();
std::filesystem::path settings_path();

// Never fails: anything unusable gives the default record.
SyncSettings load_sync_settings();
// Rewrites settings.json with "sync" replaced and every other member kept.
// A settings.json that cannot be read as a JSON object is first moved aside
// to settings.json.unreadable-<UTC time>, never overwritten.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings);

// Load, change and save as one step, with one read and one write of the
// file, under a lock (settings.json.lock beside it) that keeps concurrent
// updates from threads and processes from losing each other's changes. When
// the lock cannot be had the update goes on without it.
std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace qev
