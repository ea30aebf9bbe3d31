// What qev-sync shows people rather than scripts: spans of time, the human
// status summary, and the line kept on a terminal while git runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>
#include <qev_sync/git.hpp>
#include <qev_sync/report.hpp>
#include <qev_sync/settings.hpp>

namespace qev::cli {

using std::chrono::sys_seconds;

// The two largest units, so that "4m 30s" and "2h 5m" read at a glance.
std::string span_text(std::chrono::seconds span);
// "4m 30s ago", "in 4m 30s" (an instant past the clock), or "just now".
std::string since_text(sys_seconds at, sys_seconds now);
// "in 4m 30s", or "due now" once the instant has come.
std::string until_text(sys_seconds at, sys_seconds now);
// The timestamp followed by when that is, relative to `now`, in brackets.
std::string waiting_text(std::string_view timestamp, sys_seconds now);

// "30", "2.5", "0.001": a time limit as a person reads it, in seconds.
std::string seconds_text(std::chrono::nanoseconds limit);

// Why a git step failed, for people: git's standard error trimmed, each of
// its lines printable and those after the first indented on lines of their
// own; or "git fetch took longer than 30 s". `step` is the command that ran
// ("git fetch"), `limit` its time limit.
std::string failure_text(const GitError& error, std::string_view step, std::chrono::nanoseconds limit);

// What `status -C DIR` tells of one work tree beyond the record.
struct FolderStatus {
    // The process id the holder of DIR's lock wrote (empty when it could
    // not be read); nothing while no qev-sync holds it.
    std::optional<std::string> holder;
    // The report a watch kept last, and whether that watch still holds DIR.
    struct KeptReport {
        SyncReport report;
        bool running = false;
    };
    std::optional<KeptReport> last_report;
};

// One "label: value" line per fact, values aligned; with `folder`, the
// lines for it after the record's.
std::string status_summary(const SyncSettings& settings, const std::filesystem::path& settings_file,
                           sys_seconds now, const std::optional<FolderStatus>& folder = std::nullopt);

// A report as report_json writes it; nothing when `json` is not one.
std::optional<SyncReport> report_from_json(const nlohmann::ordered_json& json);

// Keeps "WHAT (Ns)" on one line of `out`, redrawn every second by a thread of
// its own, and erases it on destruction.
class StatusLine {
public:
    StatusLine(std::ostream& out, std::string what);
    ~StatusLine();
    StatusLine(const StatusLine&) = delete;
    StatusLine& operator=(const StatusLine&) = delete;

private:
    void draw(std::chrono::seconds elapsed);
    void tick(std::stop_token stop);

    std::ostream& out_;
    std::string what_;
    std::size_t drawn_ = 0;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread ticker_;
};

}  // namespace qev::cli
