// A .git file with any content: reading its "gitdir:" lines never fails the
// caller, and finds a rebase only where one of the named directories holds
// one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sync.hpp"
#include "fuzz_check.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

fs::path work;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A linked worktree's git directory with a rebase stopped in it, which
    // "gitdir: linked" or its absolute path names.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    work = base / ("qev-fuzz-gitdir-" + std::to_string(::getpid()));
    fs::create_directories(work / "tree" / "linked" / "rebase-merge");
    fs::create_directories(work / "tree" / "plain");
    std::atexit([] { qev::platform::remove_tree(work); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string content(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(work / "tree" / ".git", std::ios::binary | std::ios::trunc);
        out << content;
    }
    bool found = qev::linked_rebase_in_progress(work / "tree");
    // Without a "gitdir:" there is nothing to follow.
    if (content.find("gitdir:") == std::string::npos) FUZZ_CHECK(!found);
    return 0;
}
