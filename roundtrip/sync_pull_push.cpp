// The round trip: a commit pushed from clone A with push_branch reaches the
// remote and a fresh clone B; a commit pushed from clone B with plain git
// reaches clone A through pull_branch; and the sync record counts no failure.
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include <qev_sync/settings.hpp>
#include <qev_sync/sync.hpp>

#include "roundtrip/common/case_frame.hpp"
#include "roundtrip/common/sync_fixtures.hpp"

namespace qev::roundtrip {
namespace {

namespace fs = std::filesystem;

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

void round_trip(const fs::path& workspace) {
    const fs::path remote = workspace / "fake-remote.git";
    const fs::path clone_a = workspace / "clone-a";
    const fs::path clone_b = workspace / "clone-b";

    init_bare_repo(remote);
    clone_repo(remote, clone_a);
    // Read once, before any commit: older git names the remote's first branch
    // itself, so nothing here assumes "main".
    const std::string branch = current_branch(clone_a);
    commit_file(clone_a, "alpha.txt", "from A\n", "add alpha");

    if (auto pushed = push_branch(branch, clone_a); !pushed) {
        throw Stop("push_branch from clone A must succeed: " + to_string(pushed.error()));
    }
    std::string log = git_stdout(remote, {"log", branch, "--oneline"});
    if (log.find("add alpha") == std::string::npos) {
        throw Stop("bare remote " + branch + " must show the pushed commit; got: " + log);
    }

    clone_repo(remote, clone_b);
    if (!file_exists(clone_b / "alpha.txt")) {
        throw Stop("clone B must contain alpha.txt propagated through the remote");
    }
    check_equal(read_normalized(clone_b / "alpha.txt"), "from A\n",
                "alpha.txt content must match what A pushed");

    commit_file(clone_b, "beta.txt", "from B\n", "add beta");
    git_ok(clone_b, {"push", "origin", branch});

    if (file_exists(clone_a / "beta.txt")) throw Stop("precondition: A must not have beta.txt before pull");
    if (auto pulled = pull_branch(branch, clone_a); !pulled) {
        throw Stop("pull_branch into clone A must succeed: " + to_string(pulled.error()));
    }
    if (!file_exists(clone_a / "beta.txt")) throw Stop("after pull_branch, A must contain B's beta.txt");
    check_equal(read_normalized(clone_a / "beta.txt"), "from B\n",
                "beta.txt content in A must match what B pushed");

    SyncSettings s = load_sync_settings();
    check_equal(s.consecutive_failures, 0, "a clean push+pull round-trip must not record any failure");
    if (s.last_failure_reason) throw Stop("assertion failed: s.last_failure_reason.is_none()");
}

TEST(roundtrip, sync_pull_push_round_trip) { run_case(round_trip); }

}  // namespace
}  // namespace qev::roundtrip
