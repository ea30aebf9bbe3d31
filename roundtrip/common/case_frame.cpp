#include "roundtrip/common/case_frame.hpp"

#include <iostream>
#include <map>
#include <string>
#include <utility>

#include "text/text.hpp"
#include "platform/platform.hpp"
#include "roundtrip/common/sync_fixtures.hpp"

namespace qev::roundtrip {

namespace fs = std::filesystem;

namespace {

// The case's private directory, removed with everything in it when the case
// is done; a removal that fails changes nothing about the case's outcome.
platform::TempDir make_workspace() {
    auto made = platform::TempDir::create("qev-roundtrip-");
    if (!made) throw Stop("cannot create the workspace: " + made.error().message());
    return std::move(*made);
}

[[noreturn]] void equality_failed(std::string_view message, std::string_view found,
                                  std::string_view expected) {
    std::string report = "expected equal values: ";
    report += message;
    report += "\n   found: ";
    report += found;
    report += "\nexpected: ";
    report += expected;
    throw Stop(report);
}

}  // namespace

std::mutex& named_lock(std::string_view name) {
    static std::mutex registry_lock;
    // Map nodes never move, so a handed-out mutex stays valid for the
    // process's lifetime.
    static std::map<std::string, std::mutex, std::less<>> locks;
    std::lock_guard hold(registry_lock);
    auto found = locks.find(name);
    if (found == locks.end()) found = locks.try_emplace(std::string(name)).first;
    return found->second;
}

void run_case(const Scenario& scenario) {
    // Declaration order is release order in reverse: the home guard goes
    // first, then the workspace, then the lock, on every path.
    std::lock_guard hold(named_lock(""));
    if (!git_available()) {
        std::cerr << skip_line << std::flush;
        return;
    }
    platform::TempDir workspace = make_workspace();
    HomeEnvGuard home(workspace.path());
    scenario(workspace.path());
    home.restore();
}

void check_equal(std::string_view found, std::string_view expected, std::string_view message) {
    if (found != expected) equality_failed(message, text::quote(found), text::quote(expected));
}

void check_equal(std::uint64_t found, std::uint64_t expected, std::string_view message) {
    if (found != expected) equality_failed(message, std::to_string(found), std::to_string(expected));
}

}  // namespace qev::roundtrip
