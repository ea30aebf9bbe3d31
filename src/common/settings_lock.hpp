// The lock around the sync record, kept out of the public headers because it
// hands out a platform type.
#pragma once

#include <optional>

#include "platform/platform.hpp"

namespace qev {

// Makes a load, change and save of the record exclusive among threads and
// processes that take the same lock (settings.json.lock beside the file).
// nullopt when the lock cannot be had; callers then go on unlocked.
std::optional<platform::FileLock> lock_sync_settings();

}  // namespace qev
