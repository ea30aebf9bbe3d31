// Builds against the package's headers and links its library; the calls
// need neither git nor a home directory. The report's forms are rendered by
// the library with a JSON library the caller never sees.
#include <chrono>
#include <iostream>

#include <qev_sync/qev_sync.hpp>

int main() {
    qev::SyncReport report{.status = qev::SyncStatus::InStep, .branch = "main", .at = std::chrono::sys_seconds{}};
    std::cout << "qev_sync " << QEV_SYNC_VERSION_MAJOR << '.' << QEV_SYNC_VERSION_MINOR << '.'
              << QEV_SYNC_VERSION_PATCH << " (" << QEV_SYNC_VERSION_STRING << "): " << qev::report_line(report) << ' '
              << qev::report_json(report) << ", first retry after " << qev::backoff_delay(0).count() << "s\n";
}
