/*
 * Turns sync state, Git errors and times into text for a terminal, and reads a sync report back
 * from JSON. status_summary() gathers label and value rows, whose times end in since_text() or
 * until_text(), both built on span_text(). The caller supplies now, so one summary measures its
 * times from a single moment. StatusLine stands apart: its own thread redraws a line with the
 * elapsed seconds until the destructor stops it.
 */
#include "cli/report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include <qev_sync/timestamp.hpp>

#include "common/settings_json.hpp"
#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev::cli {

namespace {

using namespace std::chrono_literals;

// A timestamp that does not parse is still shown, but through text::printable, since its content
// can then be anything.
std::string instant_text(const std::optional<std::string>& timestamp, sys_seconds now, bool upcoming) {
    if (!timestamp) return "none";
    auto at = parse_timestamp(*timestamp);
    if (!at) return text::printable(*timestamp) + " (not a valid time)";
    return *timestamp + " (" + (upcoming ? until_text(*at, now) : since_text(*at, now)) + ")";
}

}  // namespace

std::string seconds_text(std::chrono::nanoseconds limit) {
    char digits[48];
    std::snprintf(digits, sizeof digits, "%.3f", std::chrono::duration<double>(limit).count());
    std::string text = digits;
    // Stops at the decimal point, so zeros of the whole part survive: 10 s goes from "10.000" to
    // "10." and then "10", and 1.5 s becomes "1.5". A limit of 250 microseconds gives "0.000",
    // then "0", and is printed again as "0.00025".
    text.erase(text.find_last_not_of('0') + 1);
    if (text.ends_with('.')) text.pop_back();
    // Below a millisecond the three places show nothing.
    if (text == "0") std::snprintf(digits, sizeof digits, "%g", std::chrono::duration<double>(limit).count());
    return text == "0" ? std::string(digits) : text;
}

// The step is named in each case except a nonzero exit that left a message: there Git's own words
// stand alone, one trimmed line each, with blank lines dropped and later lines indented.
std::string failure_text(const GitError& error, std::string_view step, std::chrono::nanoseconds limit) {
    if (std::holds_alternative<git_error::SpawnFailed>(error)) return std::string(step) + " could not be started";
    if (std::holds_alternative<git_error::Timeout>(error)) {
        return std::string(step) + " took longer than " + seconds_text(limit) + " s";
    }
    if (const auto* io = std::get_if<git_error::Io>(&error)) {
        return "waiting for " + std::string(step) + " failed: " + io->error.message();
    }
    // The earlier returns must cover the other alternatives, because std::get throws on a
    // mismatch. The views below point into message, so it has to outlive the loop.
    std::string message = text::decode_utf8_lossy(std::get<git_error::Nonzero>(error).stderr_);
    std::string text;
    for (std::string_view rest = text::trim(message); !rest.empty();) {
        std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        // After a last line without a newline, end equals rest.size(), and substr(end + 1) would
        // throw.
        rest = end == rest.size() ? std::string_view{} : rest.substr(end + 1);
        while (line.ends_with(' ') || line.ends_with('\t') || line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!text.empty()) text += "\n  ";
        text += text::printable(line);
    }
    return text.empty() ? std::string(step) + " failed without a message" : text;
}

// Shows the two largest adjacent units and cuts off the remainder: 90061 s gives "1d 1h", 3725 s
// gives "1h 2m" and 59 s gives "59s".
std::string span_text(std::chrono::seconds span) {
    struct Unit {
        std::chrono::seconds length;
        const char* suffix;
    };
    constexpr std::array<Unit, 4> units{{{24h, "d"}, {1h, "h"}, {1min, "m"}, {1s, "s"}}};
    // Stops before the last unit because the body reads units[i + 1]; spans under a minute fall
    // through to plain seconds.
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        if (span < units[i].length) continue;
        auto whole = span / units[i].length;
        auto rest = (span % units[i].length) / units[i + 1].length;
        return std::to_string(whole) + units[i].suffix + " " + std::to_string(rest) + units[i + 1].suffix;
    }
    return std::to_string(span.count()) + "s";
}

// The smaller time is subtracted from the larger, so span_text() never gets a negative span, even
// for a timestamp ahead of now.
std::string since_text(sys_seconds at, sys_seconds now) {
    if (at < now) return span_text(now - at) + " ago";
    if (at > now) return "in " + span_text(at - now);
    return "just now";
}

std::string until_text(sys_seconds at, sys_seconds now) {
    if (at <= now) return "due now";
    return "in " + span_text(at - now);
}

std::string waiting_text(std::string_view timestamp, sys_seconds now) {
    return instant_text(std::string(timestamp), now, true);
}

std::string status_summary(const SyncSettings& settings, const std::filesystem::path& settings_file,
                           sys_seconds now, const std::optional<FolderStatus>& folder) {
    std::vector<std::pair<std::string_view, std::string>> rows;
    // The record's own JSON form names the state, so the names cannot drift.
    rows.emplace_back("state", sync_settings_to_json(settings)["state"].get<std::string>());
    rows.emplace_back("failures in a row", std::to_string(settings.consecutive_failures));
    rows.emplace_back("last failure", instant_text(settings.last_failure_ts, now, false));
    if (settings.last_failure_reason) rows.emplace_back("failure reason", text::printable(*settings.last_failure_reason));
    rows.emplace_back("next retry", instant_text(settings.next_retry_after_ts, now, true));
    rows.emplace_back("recovered aborts", std::to_string(settings.recovered_aborts));
    rows.emplace_back("settings file", text::printable(platform::path_to_text(settings_file)));
    if (folder) {
        // No holder means no watch, while an empty holder means that a watch exists but its pid
        // could not be told.
        rows.emplace_back("watch", !folder->holder       ? std::string("none")
                                   : folder->holder->empty() ? std::string("pid unknown")
                                                             : "pid " + text::printable(*folder->holder));
        std::string kept = "none";
        if (const auto& last = folder->last_report) {
            kept = report_line(last->report) + " (" + since_text(last->report.at, now) +
                   (last->running ? ")" : ", from a watch no longer running)");
        }
        rows.emplace_back("last report", std::move(kept));
    }

    // Values line up one space after the longest label's colon. With "failures in a row" (17) as
    // the longest, "state" (5) gets 13 spaces.
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string out;
    for (const auto& [label, value] : rows) {
        out += label;
        out += ':';
        out.append(width - label.size() + 1, ' ');
        out += value;
        out += '\n';
    }
    return out;
}

// A report needs a valid "ts", a known "status" and a "branch"; without them the result is empty.
// Other fields fall back to a default when absent or of the wrong type.
std::optional<SyncReport> report_from_json(const nlohmann::ordered_json& json) {
    if (!json.is_object()) return std::nullopt;
    SyncReport report;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto at = json.find(key);
        if (at == json.end() || !at->is_string()) return std::nullopt;
        return at->get<std::string>();
    };
    auto count = [&](const char* key) -> std::uint64_t {
        auto at = json.find(key);
        // A negative or fractional number counts as 0, just like a missing one.
        return at != json.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0;
    };
    auto at = text("ts");
    auto when = at ? parse_timestamp(*at) : std::nullopt;
    auto status = text("status");
    auto branch = text("branch");
    if (!when || !status || !branch) return std::nullopt;
    report.at = *when;
    report.branch = *branch;
    // The statuses are numbered from 0 up, and any other number is named
    // "unknown": a status added later is found without a list to keep.
    for (int value = 0;; ++value) {
        const auto candidate = static_cast<SyncStatus>(value);
        const std::string_view name = status_name(candidate);
        // Tested before the match, so the loop ends and a record whose status is literally
        // "unknown" is rejected too.
        if (name == "unknown") return std::nullopt;
        if (name == *status) {
            report.status = candidate;
            break;
        }
    }
    report.pulled = count("pulled");
    report.pushed = count("pushed");
    auto committed = json.find("committed");
    report.committed = committed != json.end() && committed->is_boolean() && committed->get<bool>();
    if (auto retry = text("retry_at")) {
        report.retry_at = parse_timestamp(*retry);
        // A retry time that is present but unreadable rejects the whole report, whereas an absent
        // one just leaves the field empty.
        if (!report.retry_at) return std::nullopt;
    }
    report.reason = text("reason");
    report.detail = text("detail");
    report.watch = text("watch");
    if (auto overwritten = json.find("overwritten"); overwritten != json.end() && overwritten->is_array()) {
        for (const auto& file : *overwritten) {
            if (file.is_string()) report.overwritten.push_back(file.get<std::string>());
        }
    }
    return report;
}

// The thread may enter tick() before this constructor returns, so the members tick() uses must be
// declared ahead of ticker_. The stream must outlive this object.
StatusLine::StatusLine(std::ostream& out, std::string what)
    : out_(out), what_(std::move(what)), ticker_([this](std::stop_token stop) { tick(stop); }) {}

StatusLine::~StatusLine() {
    ticker_.request_stop();
    // Joining first means that the thread can no longer touch out_ or drawn_ when the line is
    // blanked.
    ticker_.join();
    out_ << '\r' << std::string(drawn_, ' ') << '\r' << std::flush;
}

// Padding over the previous text rather than a terminal escape: consoles
// that do not read escapes still show a clean line.
void StatusLine::draw(std::chrono::seconds elapsed) {
    std::string line = what_ + " (" + std::to_string(elapsed.count()) + "s)";
    std::size_t length = line.size();
    if (length < drawn_) line.append(drawn_ - length, ' ');
    // Never shrinks, so the destructor's spaces cover the widest text drawn.
    drawn_ = std::max(drawn_, length);
    out_ << '\r' << line << std::flush;
}

void StatusLine::tick(std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    std::unique_lock lock(mutex_);
    while (true) {
        draw(std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - start));
        // Advances from the previous deadline rather than from the current time, so slow drawing
        // does not add up to drift. The predicate is constantly false, so wait_until returns false
        // on a timeout and on a stop alike, and stop_requested() is what tells them apart.
        next += 1s;
        // Wakes at the next second or at once when stop is requested.
        if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
}

}  // namespace qev::cli
