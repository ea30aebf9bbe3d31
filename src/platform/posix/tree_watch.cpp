// Linux: inotify with one watch per directory of the tree, a timerfd on the
// wall clock and an eventfd the stop request writes, all waited on by one
// poll. Events only raise flags; nothing here keys on which file changed.
#include "platform/tree_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/posix/fd.hpp"
#include "platform/stop_relay.hpp"

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

using posix::Fd;
using posix::last_error;

// What makes a tree directory's entries differ for git: content, mode,
// names. IN_EXCL_UNLINK keeps quiet about files already unlinked but still
// open, such as an editor's or a compiler's scratch files.
constexpr std::uint32_t kTreeMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;
// A watched file's directory: a write in place, or a new file renamed over it.
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// A vital entry's directory, which may be busy (a home directory): only
// what can take the name away.
constexpr std::uint32_t kVitalParentMask = IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kSelfMask = IN_DELETE_SELF | IN_MOVE_SELF;

// File systems whose servers change files behind the kernel's back: NFS,
// SMB (old and new), CIFS, FUSE (sshfs and the like) and 9p (WSL's drives).
constexpr unsigned long kRemoteFileSystems[] = {0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x65735546,
                                                0x01021997};

// The same by the names /proc/self/mountinfo gives them, for the mounts
// below the tree's root; "fuse." begins the name of every FUSE file system.
constexpr std::string_view kRemoteTypes[] = {"nfs", "nfs4", "smbfs", "smb3", "cifs", "fuse", "fuseblk", "9p"};

constexpr int kRoot = -1;      // a root: its name is its whole path
constexpr int kDetached = -2;  // moved away; dropped unless it turns up again
constexpr int kDead = -3;      // its watch is gone; the slot awaits compaction

// A tree directory, found by its watch descriptor. Only its own name is kept:
// a path is rebuilt by walking the parents, so a moved directory needs one
// change, however much lies below it.
struct Dir {
    int wd;
    int parent;
    std::uint32_t seen;  // the scan that last reached it
    std::string name;
};

// An entry of `files` or `vital`, watched through the nearest directory on
// its path that exists.
struct Entry {
    std::string path;
    bool vital = false;
    int wd = -1;         // the directory watched for it
    std::string match{};  // the name looked for there: its own, or its first missing ancestor's
    int self_wd = -1;    // vital: the entry itself
    // vital: what the name stood for at the start. Another entry under it
    // later (a tree swapped for a copy) is not the one the caller holds.
    std::optional<std::pair<dev_t, ino_t>> identity{};
};

std::string normal_text(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    std::string text = (error ? path : absolute).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string_view parent_of(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::int64_t nanoseconds_of(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Grows only while the machine sleeps: CLOCK_BOOTTIME counts a suspend,
// CLOCK_MONOTONIC does not.
std::int64_t time_asleep() { return nanoseconds_of(CLOCK_BOOTTIME) - nanoseconds_of(CLOCK_MONOTONIC); }

// Mountinfo writes a space, a tab, a newline and a backslash in a path as
// three octal digits after a backslash.
std::string unescape_mount_path(std::string_view text) {
    std::string path;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
            octal(text[i + 3])) {
            path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// A mount point at or below the tree's root, and whether its file system
// reports no other machine's writes.
struct Mount {
    std::string point;
    bool remote = false;
    bool operator==(const Mount&) const = default;
};

// The whole text of /proc/self/mountinfo through `fd`, from its start.
std::string read_mountinfo(int fd) {
    std::string text;
    if (::lseek(fd, 0, SEEK_SET) != 0) return text;
    char buffer[16 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The mounts at or below `real`, a canonical path, in mountinfo's order.
std::vector<Mount> mounts_in(const std::string& real, std::string_view mountinfo) {
    std::vector<Mount> found;
    while (!mountinfo.empty()) {
        const std::size_t newline = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, newline);
        mountinfo = newline == std::string_view::npos ? std::string_view{} : mountinfo.substr(newline + 1);
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
        const std::size_t separator = line.find(" - ");
        if (at == std::string::npos || separator == std::string::npos) continue;
        const std::size_t end = line.find(' ', at + 1);
        std::string point = unescape_mount_path(line.substr(at + 1, end - at - 1));
        std::string_view type = line.substr(separator + 3);
        type = type.substr(0, type.find(' '));
        const bool below = point == real || (point.starts_with(real) && point.size() > real.size() &&
                                              (real == "/" || point[real.size()] == '/'));
        const bool remote = type.starts_with("fuse.") || std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes),
                                                                   type) != std::end(kRemoteTypes);
        if (below) found.push_back({std::move(point), remote});
    }
    return found;
}

struct WakeOnStop {
    int fd;
    void operator()() const noexcept {
        std::uint64_t one = 1;
        while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
};

}  // namespace

struct TreeWatch::State {
    std::stop_token stop;
    Fd inotify;
    Fd timer;
    Fd stop_event;
    std::string tree;
    // Sorted: a tree may leave out thousands of directories git ignores.
    std::vector<std::string> skip;
    // Their last names, sorted: most events are a file's, and only a name
    // among these calls for the whole path.
    std::vector<std::string> skip_names;
    std::vector<Entry> entries;
    std::vector<Dir> dirs;  // sorted by wd: the kernel hands them out rising
    std::size_t dead = 0;
    std::uint32_t scan = 0;
    bool changed = false;
    bool gone = false;
    bool rescan_due = false;
    bool resolve_due = false;
    bool vital_hint = false;
    bool detached = false;
    std::int64_t asleep = time_asleep();
    // Why changes may go unseen for the rest of the run: no inotify
    // instance, the watches ran out, a root on a network file system.
    std::vector<std::string> lasting;
    // Tree directories the process may not read (their mode or their
    // parent's shuts it out), by their parent's watch and their name: a
    // change of mode in the tree tries them again.
    struct Unreadable {
        int parent;
        std::string name;
        std::string path;  // as first met, for a person
    };
    std::vector<Unreadable> unreadable;
    bool retry_due = false;
    // /proc/self/mountinfo polls POLLPRI when a mount comes or goes; a mount
    // over a watched directory hides it, and its watch still sees only the
    // covered directory.
    Fd mountinfo;
    std::string real_tree;
    std::vector<Mount> mounts;
    bool mounts_due = false;
    bool remote_root = false;  // then told once, for the whole tree
    static constexpr std::size_t kListingSize = 32 * 1024;
    std::unique_ptr<char[]> listing = std::make_unique_for_overwrite<char[]>(kListingSize);
    // Destroyed first: it may still be writing to stop_event.
    std::optional<StopRelay> on_stop;

    Dir* find(int wd) {
        auto at = std::lower_bound(dirs.begin(), dirs.end(), wd, [](const Dir& d, int w) { return d.wd < w; });
        return at != dirs.end() && at->wd == wd && at->parent != kDead ? &*at : nullptr;
    }

    Dir& insert(int wd) {
        auto at = std::lower_bound(dirs.begin(), dirs.end(), wd, [](const Dir& d, int w) { return d.wd < w; });
        if (at != dirs.end() && at->wd == wd) {
            if (at->parent == kDead) {
                --dead;
                *at = Dir{wd, kDetached, 0, {}};
            }
            return *at;
        }
        return *dirs.insert(at, Dir{wd, kDetached, 0, {}});
    }

    void erase(Dir& dir) {
        dir.parent = kDead;
        dir.name = {};
        ++dead;
    }

    // Now and then, so that a large removal costs one pass.
    void compact() {
        if (dead > 256 && dead > dirs.size() / 2) {
            std::erase_if(dirs, [](const Dir& d) { return d.parent == kDead; });
            dead = 0;
        }
    }

    bool held_by_entry(int wd) const {
        return std::any_of(entries.begin(), entries.end(),
                           [wd](const Entry& e) { return e.wd == wd || e.self_wd == wd; });
    }

    // Leaves the tree: the watch goes too unless an entry still needs it.
    void release(Dir& dir) {
        if (!held_by_entry(dir.wd)) ::inotify_rm_watch(inotify.get(), dir.wd);
        erase(dir);
    }

    void add_lasting(std::string why) {
        if (std::find(lasting.begin(), lasting.end(), why) == lasting.end()) lasting.push_back(std::move(why));
    }

    void ran_out() {
        add_lasting("the system's inotify watches ran out (fs.inotify.max_user_watches), so changes in " + tree +
                    " may be seen only at the interval");
    }

    void note_unreadable(int parent, std::string_view name, const std::string& path) {
        for (const auto& u : unreadable) {
            if (u.parent == parent && u.name == name) return;
        }
        unreadable.push_back({parent, std::string(name), path});
    }

    std::optional<std::string> why_incomplete() const {
        std::string why;
        auto add = [&why](const std::string& more) {
            if (!why.empty()) why += "; ";
            why += more;
        };
        for (const auto& reason : lasting) add(reason);
        for (const auto& mount : mounts) {
            if (mount.remote && !remote_root) {
                add(mount.point +
                    ", in the tree, is a network or FUSE file system, which reports no other machine's changes: "
                    "those are seen only at the interval");
                break;
            }
        }
        if (!unreadable.empty()) {
            std::string more = unreadable.size() == 1
                                   ? std::string()
                                   : " (and " + std::to_string(unreadable.size() - 1) + " more directories)";
            add(unreadable.front().path + more +
                " cannot be read (permission denied), so changes in it are seen only at the interval until it "
                "can be");
        }
        if (why.empty()) return std::nullopt;
        return why;
    }

    int add_watch(const std::string& path, std::uint32_t mask) {
        if (!inotify) {
            errno = EBADF;
            return -1;
        }
        int wd = ::inotify_add_watch(inotify.get(), path.c_str(), mask | IN_MASK_ADD);
        if (wd < 0 && errno == ENOSPC) ran_out();
        return wd;
    }

    bool skipped(std::string_view path) const { return std::binary_search(skip.begin(), skip.end(), path); }

    bool path_of(int wd, std::string& out) {
        std::vector<const std::string*> names;
        for (int at = wd;;) {
            const Dir* dir = find(at);
            if (dir == nullptr || dir->parent == kDetached || names.size() > 4096) return false;
            names.push_back(&dir->name);
            if (dir->parent == kRoot) break;
            at = dir->parent;
        }
        out = *names.back();
        for (auto name = names.rbegin() + 1; name != names.rend(); ++name) {
            out += '/';
            out += **name;
        }
        return true;
    }

    // Watches the directory at `path`, then lists it, so that nothing made in
    // it escapes: whatever came before the watch is in the listing, whatever
    // came after raises an event. Returns the error of the watch.
    int watch_dir(std::string& path, int parent, std::string_view name) {
        if (!inotify) return 0;
        const bool root = parent == kRoot;
        int wd = add_watch(path, kTreeMask | IN_ONLYDIR | (root ? 0 : IN_DONT_FOLLOW));
        if (wd < 0) {
            const int error = errno;
            if (error == EACCES && !root) note_unreadable(parent, name, path);
            return error;
        }
        Dir& dir = insert(wd);
        // The same directory twice in one scan: a bind mount below itself.
        if (dir.seen == scan && dir.parent != kDetached) return 0;
        dir.parent = parent;
        dir.name = root ? path : std::string(name);
        dir.seen = scan;

        // getdents64 straight into one buffer: readdir's fstat, fcntl and
        // allocation would add a third to the system calls of a start.
        std::vector<std::string> children;
        Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW)));
        if (!fd) {
            if (errno == EACCES && !root) note_unreadable(parent, name, path);
            return 0;
        }
        for (;;) {
            ssize_t got = ::getdents64(fd.get(), listing.get(), kListingSize);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(listing.get() + at);
                at += entry->d_reclen;
                std::string_view child(entry->d_name);
                if (child == "." || child == "..") continue;
                bool is_dir = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(st.st_mode);
                }
                if (is_dir) children.emplace_back(child);
            }
        }
        fd.reset();

        const std::size_t length = path.size();
        for (const auto& child : children) {
            path += '/';
            path += child;
            if (!skipped(path)) watch_dir(path, wd, child);
            path.resize(length);
        }
        return 0;
    }

    // Watches every entry through the nearest directory on its path that
    // exists; a directory in `files` is also watched whole, as a root.
    void resolve() {
        std::vector<int> before;
        for (const auto& e : entries) before.insert(before.end(), {e.wd, e.self_wd});
        for (auto& e : entries) {
            e.wd = e.self_wd = -1;
            struct stat st {};
            if (!e.vital && ::stat(e.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                std::string path = e.path;
                watch_dir(path, kRoot, {});
            }
            std::string dir(parent_of(e.path));
            e.match = name_of(e.path);
            const std::uint32_t mask = (e.vital ? kVitalParentMask : kFileMask) | IN_ONLYDIR;
            while ((e.wd = add_watch(dir, mask)) < 0 && (errno == ENOENT || errno == ENOTDIR) && dir != "/") {
                e.match = name_of(dir);
                dir = parent_of(dir);
            }
            if (e.vital) e.self_wd = add_watch(e.path, kSelfMask);
        }
        for (int wd : before) {
            if (wd >= 0 && find(wd) == nullptr && !held_by_entry(wd)) ::inotify_rm_watch(inotify.get(), wd);
        }
    }

    // Walks everything again from the roots: after an overflow, or when a
    // root or a vital entry was replaced. What the walk does not reach has
    // left the tree. Returns the error of the tree's own watch.
    int rescan() {
        const std::uint32_t generation = ++scan;
        unreadable.clear();
        std::string path = tree;
        const int error = watch_dir(path, kRoot, {});
        resolve();
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            if (dirs[i].parent != kDead && dirs[i].seen != generation) release(dirs[i]);
        }
        return error;
    }

    // Walks again below each directory that could not be read; what is
    // still shut, or gone, is found again or dropped.
    void retry_unreadable() {
        auto was = std::exchange(unreadable, {});
        ++scan;
        for (const auto& u : was) {
            std::string path;
            if (!path_of(u.parent, path)) continue;  // its parent left the tree
            path += '/';
            path += u.name;
            if (!skipped(path)) watch_dir(path, u.parent, u.name);
        }
    }

    void check_vital() {
        for (auto& e : entries) {
            if (!e.vital) continue;
            struct stat st {};
            if (::stat(e.path.c_str(), &st) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) gone = true;
                continue;
            }
            const std::pair<dev_t, ino_t> now{st.st_dev, st.st_ino};
            if (!e.identity) e.identity = now;
            if (*e.identity != now) gone = true;
        }
    }

    // A moved directory is detached at once and, when it lands inside the
    // tree, found again under its new name by its watch descriptor. What is
    // still detached once the queue is empty left the tree.
    void detach(int parent, std::string_view name) {
        for (auto& dir : dirs) {
            if (dir.parent == parent && dir.name == name) {
                dir.parent = kDetached;
                detached = true;
            }
        }
    }

    void drop_detached() {
        if (!detached) return;
        detached = false;
        for (std::size_t i = 0; i < dirs.size(); ++i) {
            int at = dirs[i].parent == kDead ? kDead : dirs[i].wd;
            for (std::size_t depth = 0; at >= 0 && depth < 4096; ++depth) {
                const Dir* dir = find(at);
                at = dir != nullptr ? dir->parent : kDetached;
            }
            if (at == kDetached) release(dirs[i]);
        }
    }

    void handle(const inotify_event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            changed = rescan_due = vital_hint = true;
            return;
        }
        // A file system below a watch went away and uncovered what it hid:
        // only a walk finds what is there now.
        if (event.mask & IN_UNMOUNT) changed = rescan_due = vital_hint = true;
        std::string_view name(event.name, event.len != 0 ? ::strnlen(event.name, event.len) : 0);
        for (const auto& e : entries) {
            if (e.wd == event.wd && !name.empty() && name == e.match) {
                if (!e.vital) changed = true;
                // A missing ancestor came into being, or a watched name
                // turned into a directory: look again.
                if (!e.vital && (e.match != name_of(e.path) || (event.mask & IN_ISDIR))) resolve_due = true;
                if (e.vital && (event.mask & (IN_DELETE | IN_MOVED_FROM))) vital_hint = true;
            }
            if (e.self_wd == event.wd && (event.mask & (kSelfMask | IN_IGNORED))) vital_hint = true;
            if ((e.wd == event.wd || e.self_wd == event.wd) && (event.mask & IN_IGNORED)) resolve_due = true;
        }
        Dir* dir = find(event.wd);
        if (dir == nullptr) return;
        if (event.mask & IN_IGNORED) {
            // A root removed: should it come back, only a walk finds it.
            if (dir->parent == kRoot) rescan_due = true;
            erase(*dir);
            return;
        }
        if (dir->parent == kDetached) return;
        // A change of mode, a removal or a move may let the process into a
        // directory it could not read.
        if (!unreadable.empty() && (event.mask & IN_ISDIR)) retry_due = true;
        if (name.empty()) {
            // A root moved: its path no longer leads to it.
            if (dir->parent == kRoot && (event.mask & kSelfMask)) changed = rescan_due = true;
            return;
        }
        // The whole path only where it may matter.
        const bool maybe_skipped = std::binary_search(skip_names.begin(), skip_names.end(), name);
        if (!maybe_skipped && !(event.mask & IN_ISDIR)) {
            changed = true;
            return;
        }
        std::string path;
        if (!path_of(event.wd, path)) return;
        path += '/';
        path += name;
        if (skipped(path)) return;
        changed = true;
        if (!(event.mask & IN_ISDIR)) return;
        if (event.mask & IN_MOVED_FROM) detach(event.wd, name);
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            ++scan;
            watch_dir(path, event.wd, name);
        }
    }

    // Takes in everything queued, without blocking, and keeps the watches
    // in step with it.
    void drain() {
        if (inotify) {
            alignas(inotify_event) char buffer[16 * 1024];
            for (;;) {
                ssize_t got = ::read(inotify.get(), buffer, sizeof buffer);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    handle(*event);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
        if (mounts_due) {
            mounts_due = false;
            // A mount over a vital entry stands another entry in its place.
            if (auto now = mounts_in(real_tree, read_mountinfo(mountinfo.get())); now != mounts) {
                mounts = std::move(now);
                changed = rescan_due = vital_hint = true;
            }
        }
        if (vital_hint) {
            vital_hint = false;
            check_vital();
            // Still there and the same, so moved away and back: its watches
            // may have gone with it meanwhile.
            if (!gone) changed = rescan_due = true;
        }
        if (rescan_due) {
            rescan_due = resolve_due = retry_due = false;
            rescan();
        }
        if (retry_due) {
            retry_due = false;
            retry_unreadable();
        }
        if (resolve_due) {
            resolve_due = false;
            ++scan;
            resolve();
        }
        drop_detached();
        compact();
    }

    bool arm(std::optional<std::chrono::system_clock::time_point> due) {
        itimerspec when{};
        if (due) {
            auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count();
            when.it_value.tv_sec = static_cast<time_t>(since / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
        }
        return ::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
    }
};

TreeWatch::TreeWatch(State* state) noexcept : state_(state) {}

TreeWatch::TreeWatch(TreeWatch&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

TreeWatch::~TreeWatch() { delete state_; }

std::expected<TreeWatch, std::error_code> TreeWatch::start(const WatchSpec& spec, std::stop_token stop) {
    auto state = std::make_unique<State>();
    state->stop = std::move(stop);
    state->timer = Fd(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!state->timer) return std::unexpected(last_error());
    state->stop_event = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state->stop_event) return std::unexpected(last_error());
    state->tree = normal_text(spec.tree);
    state->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!state->inotify) {
        if (errno != EMFILE) return std::unexpected(last_error());
        state->add_lasting("no inotify instance is left (fs.inotify.max_user_instances), so changes in " +
                           state->tree + " are seen only at the interval");
    }

    struct stat st {};
    if (::stat(state->tree.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    struct statfs fs_info {};
    state->remote_root = ::statfs(state->tree.c_str(), &fs_info) == 0 &&
                             std::find(std::begin(kRemoteFileSystems), std::end(kRemoteFileSystems),
                                       static_cast<unsigned long>(fs_info.f_type)) != std::end(kRemoteFileSystems);
    if (state->remote_root) {
        state->add_lasting(state->tree +
                           " is on a network or FUSE file system, which reports no other machine's changes: "
                           "those are seen only at the interval");
    }
    std::error_code unresolved;
    state->real_tree = fs::canonical(state->tree, unresolved).native();
    if (!unresolved) state->mountinfo = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (state->mountinfo) state->mounts = mounts_in(state->real_tree, read_mountinfo(state->mountinfo.get()));

    // A relative path is taken from the tree, as a skipped directory's is.
    for (const auto& dir : spec.skip) {
        state->skip.push_back(normal_text(spec.tree / dir));
        state->skip_names.emplace_back(name_of(state->skip.back()));
    }
    for (auto* sorted : {&state->skip, &state->skip_names}) {
        std::sort(sorted->begin(), sorted->end());
        sorted->erase(std::unique(sorted->begin(), sorted->end()), sorted->end());
    }
    for (const auto& file : spec.files) state->entries.push_back({.path = normal_text(spec.tree / file)});
    for (const auto& vital : spec.vital) {
        state->entries.push_back({.path = normal_text(spec.tree / vital), .vital = true});
    }
    if (int error = state->rescan(); error != 0 && error != ENOSPC) {
        return std::unexpected(std::error_code(error, std::system_category()));
    }
    state->check_vital();

    state->on_stop.emplace(state->stop, WakeOnStop{state->stop_event.get()});
    return TreeWatch(state.release());
}

Wake TreeWatch::wait(std::optional<std::chrono::system_clock::time_point> due) {
    State& s = *state_;
    for (;;) {
        if (s.stop.stop_requested()) return Wake::Stopped;
        s.drain();
        if (s.gone) return Wake::Gone;
        // Before a change: changes that never stop must not hold back a due time.
        if (due && std::chrono::system_clock::now() >= *due) return Wake::Due;
        if (s.changed) {
            s.changed = false;
            return Wake::Changed;
        }
        // A timer that cannot be set still leaves poll's own timeout, which
        // only misses a change of the clock.
        int timeout = -1;
        if (!s.arm(due) && due) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::system_clock::now());
            timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
        }
        pollfd ready[] = {{s.inotify.get(), POLLIN, 0},
                          {s.timer.get(), POLLIN, 0},
                          {s.stop_event.get(), POLLIN, 0},
                          {s.mountinfo.get(), POLLPRI, 0}};
        if (::poll(ready, 4, timeout) < 0 && errno != EINTR) return Wake::Changed;
        if (ready[3].revents & (POLLPRI | POLLERR)) s.mounts_due = true;
        if (ready[1].revents & POLLIN) {
            std::uint64_t expirations = 0;
            // ECANCELED: the wall clock was set, or the machine slept. The
            // next round re-arms the timer against the new time.
            if (::read(s.timer.get(), &expirations, sizeof expirations) < 0 && errno == ECANCELED) {
                const std::int64_t asleep = time_asleep();
                const bool slept = asleep - std::exchange(s.asleep, asleep) > 1'000'000'000;
                if (slept) return Wake::Resumed;
            }
        }
    }
}

void TreeWatch::discard() {
    state_->drain();
    state_->changed = false;
}

std::optional<std::string> TreeWatch::incomplete() const { return state_->why_incomplete(); }

}  // namespace qev::platform
