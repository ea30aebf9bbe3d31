// Builds against the package's headers and links its library; the calls
// need neither git nor a home directory.
#include <iostream>

#include "common/git.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include "common/version.hpp"

int main() {
    qev::SyncSettings settings;
    auto json = qev::sync_settings_to_json(settings);
    std::cout << "qev_sync " << QEV_SYNC_VERSION_MAJOR << '.' << QEV_SYNC_VERSION_MINOR << '.'
              << QEV_SYNC_VERSION_PATCH << " (" << QEV_SYNC_VERSION_STRING << "): state " << json["state"].get<std::string>()
              << ", first retry after " << qev::backoff_delay(0).count() << "s\n";
}
