/*
 * Converts between whole-second UTC instants and timestamp text, and works out retry times from
 * such text. Both writers go through one formatter that clamps the instant, while the parser reads
 * fixed columns first and then walks the optional fraction and the zone. The retry calculation
 * chains the two: parse, add with saturation, format again. No state is kept between calls, and
 * text that does not parse gives an empty optional rather than an exception.
 */
#include <qev_sync/timestamp.hpp>

#include <algorithm>
#include <cstdio>

namespace qev {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Timestamp text has four year digits. A clock outside 0000-01-01T00:00:00Z
// to 9999-12-31T23:59:59Z is clamped to the nearer end rather than written
// in a form no reader accepts.
constexpr sys_seconds earliest_instant =
    std::chrono::sys_days{std::chrono::year{0} / 1 / 1} + seconds{0};
constexpr sys_seconds latest_instant =
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + seconds{86399};

// The instant's fields in the given printf layout: year, month, day, hour,
// minute, second.
std::string format_fields(sys_seconds instant, const char* layout) {
    // Clamping first keeps the year at four digits, so the longer layout yields 20 characters and
    // fits the buffer with its terminator.
    instant = std::clamp(instant, earliest_instant, latest_instant);
    // Rounds down rather than toward zero, so the time of day stays non-negative before 1970: one
    // second before the epoch gives 1969-12-31 and 23:59:59.
    auto day = std::chrono::floor<days>(instant);
    std::chrono::year_month_day date{day};
    std::chrono::hh_mm_ss time{instant - day};
    char out[32];
    std::snprintf(out, sizeof out, layout, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return out;
}

// Reads exactly `count` ASCII digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // Text that is too short fails here, so callers may ask for any column without checking the
    // length first.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Letters match in either case because clearing bit 0x20 turns 't' into 'T'. Symbols must skip
// that step: it would turn '-' (0x2D) into 0x0D, which matches nothing.
bool char_is(std::string_view text, std::size_t at, char upper_or_symbol) {
    if (at >= text.size()) return false;
    char c = text[at];
    if (upper_or_symbol >= 'A' && upper_or_symbol <= 'Z') c = static_cast<char>(c & ~0x20);
    return c == upper_or_symbol;
}

// Adds without overflowing; the result is clamped on writing anyway.
sys_seconds add_saturating(sys_seconds instant, seconds delay) {
    seconds::rep sum;
    if (__builtin_add_overflow(instant.time_since_epoch().count(), delay.count(), &sum)) {
        // A sum can only overflow in the direction of the delay, so its sign picks the end.
        return delay.count() > 0 ? latest_instant : earliest_instant;
    }
    return sys_seconds{seconds{sum}};
}

}  // namespace

std::string format_timestamp(sys_seconds instant) {
    return format_fields(instant, "%04d-%02u-%02uT%02d:%02d:%02dZ");
}

std::string format_compact_timestamp(sys_seconds instant) {
    return format_fields(instant, "%04d%02u%02uT%02d%02d%02dZ");
}

// Accepts any RFC 3339 date-time: T and Z in either case, a fraction (cut
// off) and an offset. A leap second (:60) counts as the first second of the
// next minute.
std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text) {
    auto year = digits(text, 0, 4);
    auto month = digits(text, 5, 2);
    auto day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2);
    auto minute = digits(text, 14, 2);
    auto second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !char_is(text, 4, '-') ||
        !char_is(text, 7, '-') || !char_is(text, 10, 'T') || !char_is(text, 13, ':') ||
        !char_is(text, 16, ':')) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month{unsigned(*month)},
                                     std::chrono::day{unsigned(*day)}};
    // The date check rejects days such as 30 February.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::size_t at = 19;
    if (char_is(text, at, '.')) {
        std::size_t first = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // A dot needs at least one digit after it.
        if (at == first) return std::nullopt;
    }
    seconds offset{0};
    if (char_is(text, at, 'Z')) {
        ++at;
    } else if (char_is(text, at, '+') || char_is(text, at, '-')) {
        auto offset_hour = digits(text, at + 1, 2);
        auto offset_minute = digits(text, at + 4, 2);
        if (!offset_hour || !offset_minute || !char_is(text, at + 3, ':') || *offset_hour > 23 ||
            *offset_minute > 59) {
            return std::nullopt;
        }
        offset = std::chrono::hours{*offset_hour} + std::chrono::minutes{*offset_minute};
        if (text[at] == '-') offset = -offset;
        // Sign, two hour digits, colon and two minute digits.
        at += 6;
    } else {
        return std::nullopt;
    }
    // Anything left after the zone makes the whole text invalid.
    if (at != text.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 2024-01-01T01:30:00+02:00 becomes
    // 2023-12-31T23:30:00Z.
    return std::chrono::sys_seconds{std::chrono::sys_days{date}} + std::chrono::hours{*hour} +
           std::chrono::minutes{*minute} + seconds{*second} - offset;
}

std::string now_timestamp() {
    return format_timestamp(std::chrono::floor<seconds>(std::chrono::system_clock::now()));
}

// An unreadable start comes back unchanged, without the delay. A readable one is normalised to
// UTC: 2024-01-01T00:00:00.9+01:00 plus 60 seconds gives 2023-12-31T23:01:00Z.
std::string next_retry_timestamp(std::string_view from, std::chrono::seconds delay) {
    auto start = parse_timestamp(from);
    if (!start) return std::string(from);
    return format_timestamp(add_saturating(*start, delay));
}

}  // namespace qev
