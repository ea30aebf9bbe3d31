/*
 * Turns one sync report into text in two forms: a single line to read and a JSON object to parse.
 * Both take the status word from the same switch and give the pulled and pushed counts only for
 * Synced. The line puts branch and free texts through text::printable, while the JSON takes them
 * as they are.
 */
#include <qev_sync/report.hpp>

#include <nlohmann/json.hpp>
#include <qev_sync/timestamp.hpp>

#include "text/text.hpp"

namespace qev {

std::string_view status_name(SyncStatus status) {
    switch (status) {
        case SyncStatus::InStep: return "in-step";
        case SyncStatus::Synced: return "synced";
        case SyncStatus::Uncommitted: return "uncommitted";
        case SyncStatus::Busy: return "busy";
        case SyncStatus::Waiting: return "waiting";
        case SyncStatus::Offline: return "offline";
        case SyncStatus::Failed: return "failed";
        case SyncStatus::Conflict: return "conflict";
        case SyncStatus::RemoteMissing: return "remote-missing";
    }
    // Reached only by a value outside the cases above; with no default label, a compiler can warn
    // when a new status lacks a case.
    return "unknown";
}

std::string report_line(const SyncReport& report) {
    std::string line = format_timestamp(report.at) + " " + text::printable(report.branch) + ": " +
                       std::string(status_name(report.status));
    // Synced with pulled 2, pushed 0 and committed set ends the line "synced, pulled 2, pushed 0,
    // committed local changes"; zero counts still show.
    std::vector<std::string> facts;
    if (report.status == SyncStatus::Synced) {
        facts.push_back("pulled " + std::to_string(report.pulled));
        facts.push_back("pushed " + std::to_string(report.pushed));
    }
    if (report.committed) facts.emplace_back("committed local changes");
    if (report.retry_at) facts.push_back("next attempt " + format_timestamp(*report.retry_at));
    if (report.reason) facts.push_back(text::printable(*report.reason));
    if (report.detail) facts.push_back(text::printable(*report.detail));
    if (report.watch) facts.push_back(text::printable(*report.watch));
    for (const auto& fact : facts) line += ", " + fact;
    return line;
}

std::string report_json(const SyncReport& report) {
    // The ordered type writes keys in the order they are assigned below, where plain json would
    // sort them.
    nlohmann::ordered_json json;
    json["ts"] = format_timestamp(report.at);
    json["status"] = status_name(report.status);
    json["branch"] = report.branch;
    if (report.status == SyncStatus::Synced) {
        json["pulled"] = report.pulled;
        json["pushed"] = report.pushed;
    }
    // Left out when false, so a reader finds true or no key.
    if (report.committed) json["committed"] = true;
    if (report.retry_at) json["retry_at"] = format_timestamp(*report.retry_at);
    if (report.reason) json["reason"] = *report.reason;
    // Only the JSON form carries this list.
    if (!report.overwritten.empty()) json["overwritten"] = report.overwritten;
    if (report.detail) json["detail"] = *report.detail;
    if (report.watch) json["watch"] = *report.watch;
    // git's standard error may hold bytes that are not UTF-8.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qev
