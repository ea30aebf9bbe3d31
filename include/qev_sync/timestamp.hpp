// Instants as the settings file writes them: UTC in RFC 3339 form with whole
// seconds and "Z" (2025-01-31T23:59:30Z), read back from any RFC 3339
// date-time. Texts outside the four-digit years are never written: an
// instant beyond them is clamped to the nearer end. Nothing here blocks or
// keeps state; nothing throws but std::bad_alloc.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qev {

// 2025-01-31T23:59:30Z
std::string format_timestamp(std::chrono::sys_seconds instant);
// 20250131T235930Z: the same instant with nothing in it that a file name on
// any system refuses.
std::string format_compact_timestamp(std::chrono::sys_seconds instant);
// Reads any RFC 3339 date-time; nothing when the text is not one.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// The system clock now, its sub-second part cut off, as timestamp text.
std::string now_timestamp();
// `from` plus the delay, as timestamp text; text that is not a timestamp
// comes back unchanged.
std::string next_retry_timestamp(std::string_view from, std::chrono::seconds delay);

}  // namespace qev
