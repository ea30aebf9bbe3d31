// Builds against the installed headers and links the installed library; the
// calls need neither git nor a home directory.
#include <iostream>

#include "common/git.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"

int main() {
    qev::SyncSettings settings;
    auto json = qev::sync_settings_to_json(settings);
    std::cout << "state " << json["state"].get<std::string>() << ", first retry after "
              << qev::backoff_delay(0).count() << "s\n";
}
