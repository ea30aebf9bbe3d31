// One blocking wait for everything a sync loop acts on: a change in a work
// tree or in a few of git's own files, a time on the wall clock, a resume
// from suspend, and a stop request. Events are hints: a wake-up says only
// that something may have changed, never what, and the caller asks git.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace qev::platform {

enum class Wake {
    // Something below the tree or one of the watched files may have changed.
    // An overflow, a lost watch, a watch error, and a file system mounted
    // or unmounted in the tree read the same way.
    Changed,
    // The wall clock reached the due time given to wait().
    Due,
    // The system woke from a suspend: whatever was due meanwhile is due now,
    // and the network may need a moment.
    Resumed,
    // One of the vital entries no longer exists (removed or moved away), or
    // another entry stands under its name (a tree swapped for a copy).
    Gone,
    // The stop token given to start() was requested.
    Stopped,
};

struct WatchSpec {
    // Watched recursively, directories created later included.
    std::filesystem::path tree;
    // Directories below the tree left out with everything below them: the
    // work tree's .git, directories git ignores.
    std::vector<std::filesystem::path> skip;
    // Entries outside the tree (or inside a skipped part) whose own change
    // counts: a file by its name in its directory, so that a rename over it
    // counts too (git writes HEAD and refs through a lock file and a
    // rename); a directory with everything below it (reftable/).
    std::vector<std::filesystem::path> files;
    // Entries whose removal or move ends the watch with Gone, as does
    // another entry in their place (device and inode, or volume and file
    // id, differ from the start): the work tree's root and its .git. On
    // Windows a lock file of the process's own below one of them, pending
    // deletion, ends it too: the tree is being deleted, and waits for the
    // handles held in it. Watched from their parents as well, since a
    // kernel may hold back the event for a directory whose files are open.
    std::vector<std::filesystem::path> vital;
};

// The watch of one WatchSpec, its timer and its stop, owned together.
class TreeWatch {
public:
    // Sets up every watch before returning, so a change made after start()
    // returns is never missed. Runs out of watches or meets a file system
    // that reports no remote writes without failing: see incomplete().
    static std::expected<TreeWatch, std::error_code> start(const WatchSpec& spec, std::stop_token stop);

    TreeWatch(TreeWatch&& other) noexcept;
    TreeWatch& operator=(TreeWatch&&) = delete;
    TreeWatch(const TreeWatch&) = delete;
    ~TreeWatch();

    // Blocks, with no thread running and nothing polled, until the first of:
    // a stop request (Stopped), a vital entry gone (Gone), a change seen
    // since the last wait or discard (Changed), a resume (Resumed), the wall
    // clock at `due` (Due; at once when `due` has passed). A due time that
    // has passed comes before a pending change, which stays pending, so
    // changes that never stop cannot hold back a due time. With no due time
    // no timer runs. A change of the wall clock re-arms the timer, so a
    // clock set forward or a suspend never holds back a due time by more
    // than a second. All changes pending when it returns Changed are
    // consumed by that one return.
    Wake wait(std::optional<std::chrono::system_clock::time_point> due);

    // Drops every change seen so far without waiting: the caller's own
    // writes. The caller asks git afterwards, so a change of someone else's
    // that is dropped here is still found.
    void discard();

    // Why changes may go unseen, for a person, while that is so: the
    // kernel's watches ran out, the tree is on or holds a file system that
    // reports no other machine's writes, or a directory in it cannot be
    // read. The caller then checks at its interval as well. It may change
    // after any wait: it grows as the watch meets more, and goes back to
    // nothing once all is seen again (the directory readable, the file
    // system unmounted); watches that ran out stay told for the run.
    std::optional<std::string> incomplete() const;

private:
    struct State;
    explicit TreeWatch(State* state) noexcept;
    State* state_;
};

}  // namespace qev::platform
