#include "cli/report.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/timestamp.hpp"
#include "text/text.hpp"
#include "platform/platform.hpp"

namespace qev::cli {

namespace {

using namespace std::chrono_literals;

// Record texts can hold git's standard error, which a remote partly writes:
// anything that is not plain printable text is shown quoted and escaped, so
// it can neither break the layout nor reach the terminal as control codes.
// Backslashes and double quotes are plain text here (a Windows path is full
// of them), so only the escapes for anything else call for the quoted form.
std::string shown(std::string_view value) {
    std::string valid = text::decode_utf8_lossy(std::string(value));
    std::string quoted = text::quote(valid);
    std::string plain = "\"";
    for (char c : valid) {
        if (c == '\\' || c == '"') plain += '\\';
        plain += c;
    }
    plain += '"';
    return quoted == plain ? valid : quoted;
}

std::string instant_text(const std::optional<std::string>& timestamp, sys_seconds now, bool upcoming) {
    if (!timestamp) return "none";
    auto at = parse_timestamp(*timestamp);
    if (!at) return shown(*timestamp) + " (not a valid time)";
    return *timestamp + " (" + (upcoming ? until_text(*at, now) : since_text(*at, now)) + ")";
}

}  // namespace

std::string span_text(std::chrono::seconds span) {
    struct Unit {
        std::chrono::seconds length;
        const char* suffix;
    };
    constexpr std::array<Unit, 4> units{{{24h, "d"}, {1h, "h"}, {1min, "m"}, {1s, "s"}}};
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        if (span < units[i].length) continue;
        auto whole = span / units[i].length;
        auto rest = (span % units[i].length) / units[i + 1].length;
        return std::to_string(whole) + units[i].suffix + " " + std::to_string(rest) + units[i + 1].suffix;
    }
    return std::to_string(span.count()) + "s";
}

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
                           sys_seconds now) {
    std::vector<std::pair<std::string_view, std::string>> rows;
    // The record's own JSON form names the state, so the names cannot drift.
    rows.emplace_back("state", sync_settings_to_json(settings)["state"].get<std::string>());
    rows.emplace_back("failures in a row", std::to_string(settings.consecutive_failures));
    rows.emplace_back("last failure", instant_text(settings.last_failure_ts, now, false));
    if (settings.last_failure_reason) rows.emplace_back("failure reason", shown(*settings.last_failure_reason));
    rows.emplace_back("next retry", instant_text(settings.next_retry_after_ts, now, true));
    rows.emplace_back("recovered aborts", std::to_string(settings.recovered_aborts));
    rows.emplace_back("settings file", shown(platform::path_to_text(settings_file)));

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

std::string report_line(const SyncReport& report) {
    std::time_t at = std::chrono::system_clock::to_time_t(report.at);
    char when[32] = "";
    // The command prints from one thread: localtime's shared buffer is safe.
    if (const std::tm* local = std::localtime(&at)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local);
    std::string line = std::string(when) + " " + shown(report.branch) + ": " + std::string(status_name(report.status));
    std::vector<std::string> facts;
    if (report.status == SyncStatus::Synced) {
        facts.push_back("pulled " + std::to_string(report.pulled));
        facts.push_back("pushed " + std::to_string(report.pushed));
    }
    if (report.committed) facts.emplace_back("committed local changes");
    if (report.retry_at) facts.push_back("next attempt " + shown(*report.retry_at));
    if (report.reason) facts.push_back(shown(*report.reason));
    if (report.detail) facts.push_back(shown(*report.detail));
    if (report.watch) facts.push_back(shown(*report.watch));
    for (const auto& fact : facts) line += ", " + fact;
    return line;
}

std::string report_json(const SyncReport& report) {
    nlohmann::ordered_json json;
    json["ts"] = format_timestamp(report.at);
    json["status"] = status_name(report.status);
    json["branch"] = report.branch;
    if (report.status == SyncStatus::Synced) {
        json["pulled"] = report.pulled;
        json["pushed"] = report.pushed;
    }
    if (report.committed) json["committed"] = true;
    if (report.retry_at) json["retry_at"] = *report.retry_at;
    if (report.reason) json["reason"] = *report.reason;
    if (!report.overwritten.empty()) json["overwritten"] = report.overwritten;
    if (report.detail) json["detail"] = *report.detail;
    if (report.watch) json["watch"] = *report.watch;
    // git's standard error may hold bytes that are not UTF-8.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

StatusLine::StatusLine(std::ostream& out, std::string what)
    : out_(out), what_(std::move(what)), ticker_([this](std::stop_token stop) { tick(stop); }) {}

StatusLine::~StatusLine() {
    ticker_.request_stop();
    ticker_.join();
    out_ << '\r' << std::string(drawn_, ' ') << '\r' << std::flush;
}

// Padding over the previous text rather than a terminal escape: consoles
// that do not read escapes still show a clean line.
void StatusLine::draw(std::chrono::seconds elapsed) {
    std::string line = what_ + " (" + std::to_string(elapsed.count()) + "s)";
    std::size_t length = line.size();
    if (length < drawn_) line.append(drawn_ - length, ' ');
    drawn_ = std::max(drawn_, length);
    out_ << '\r' << line << std::flush;
}

void StatusLine::tick(std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    auto next = start;
    std::unique_lock lock(mutex_);
    while (true) {
        draw(std::chrono::floor<std::chrono::seconds>(std::chrono::steady_clock::now() - start));
        next += 1s;
        // Wakes at the next second or at once when stop is requested.
        if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
}

}  // namespace qev::cli
