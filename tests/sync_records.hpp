// Sync records the settings tests share: one with a given state and
// failure count, and one with every field set to text that needs escaping.
#pragma once

#include <cstdint>
#include <optional>

#include "common/settings_json.hpp"

namespace qev::test {

inline SyncSettings with(SyncState state, std::uint32_t failures = 0) {
    SyncSettings settings;
    settings.state = state;
    settings.consecutive_failures = failures;
    return settings;
}

inline SyncSettings full_record() {
    SyncSettings settings;
    settings.state = SyncState::RemindLater;
    settings.remote_url = "https://example.com/\"quoted\"\\back\\slash.git";
    settings.last_prompted_ts = "line\nbreak\r\ttab";
    settings.remind_after_ts = "";
    settings.acked_ts = "non-ASCII: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x01\x7F";
    settings.consecutive_failures = 4294967295u;
    settings.recovered_aborts = 0;
    settings.last_failure_ts = "2025-01-31T23:59:30Z";
    settings.last_failure_reason = "nonzero: fatal:\n  two lines";
    settings.next_retry_after_ts = std::nullopt;
    return settings;
}

}  // namespace qev::test
