#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.hpp"
#include "platform/lock_wait.hpp"
#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

namespace qev::platform {

namespace fs = std::filesystem;

namespace {

using posix::Fd;
using posix::last_error;

Fd open_retrying(int dir, const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return Fd(fd);
}

std::error_code write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::error_code sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// A name no other writer in this or another process picks at the same time.
std::string temp_name_for(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 1000000);
}

void remove_contents(int dir, std::error_code& first_error);

// Removes one entry of an open directory without following a link: a link is
// unlinked itself, and a directory is opened with O_NOFOLLOW before anything
// inside it is touched.
void remove_entry(int dir, const char* name, std::error_code& first_error) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && !first_error) first_error = last_error();
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        Fd child = open_retrying(dir, name, flags);
        if (!child && errno == EACCES) {
            // A directory without read or search permission for its owner.
            // The fstatat above showed a real directory; O_NOFOLLOW below
            // catches one swapped for a link in between.
            ::fchmodat(dir, name, (st.st_mode & 07777) | S_IRWXU, 0);
            child = open_retrying(dir, name, flags);
        }
        if (!child) {
            if (!first_error) first_error = last_error();
            return;
        }
        remove_contents(child.get(), first_error);
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && !first_error) first_error = last_error();
        return;
    }
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT && !first_error) first_error = last_error();
}

void remove_contents(int dir, std::error_code& first_error) {
    struct stat st {};
    // Entries of a read-only directory cannot be unlinked until it is writable.
    if (::fstat(dir, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
        ::fchmod(dir, (st.st_mode & 07777) | S_IRWXU);
    }
    Fd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        if (!first_error) first_error = last_error();
        return;
    }
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) {
        if (!first_error) first_error = last_error();
        return;
    }
    listing.release();
    // Names first, removal after: unlinking while readdir walks the same
    // directory may skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(stream)) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    for (const auto& name : names) remove_entry(dir, name.c_str(), first_error);
}

// Whether the open file is still the one the name in dir refers to.
bool still_named(int fd, int dir, const char* name) {
    struct stat open_file {}, named {};
    return ::fstat(fd, &open_file) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::expected<bool, std::error_code> try_flock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return true;
}

// A writer killed between creating its temporary file and the rename leaves
// the file behind. Each writer holds a lock on its temporary file until the
// rename, and the lock goes with the writer's last descriptor, so a file
// whose lock can be taken has no writer left, however old or new it is.
void remove_abandoned_temps(const fs::path& dir, const fs::path& target) {
    const std::string prefix = "." + target.filename().string() + ".tmp-";
    Fd dir_fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        Fd temp = open_retrying(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (!temp) continue;
        auto taken = try_flock(temp.get());
        // Once locked, the name must still be this file: a writer that
        // finished in between has renamed it away.
        if (taken && *taken && still_named(temp.get(), dir_fd.get(), name.c_str())) {
            ::unlinkat(dir_fd.get(), name.c_str(), 0);
        }
    }
}

}  // namespace

std::string path_to_text(const fs::path& path) { return text::decode_utf8_lossy(path.native()); }

bool path_is_unicode(const fs::path& path) { return text::is_valid_utf8(path.native()); }

fs::path path_from_text(std::string_view utf8) { return fs::path(std::string(utf8)); }

fs::path system_path(const fs::path& path) { return path; }

namespace {

FileStamp stamp_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::expected<StampedContent, std::error_code> read_file_stamped(const fs::path& path, std::size_t limit) {
    // O_NONBLOCK: a FIFO in the file's place must not block the reader forever.
    Fd fd = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large);
    // Read straight into the result, one byte past the expected size so the
    // end shows without a second buffer; a file that grew meanwhile grows it.
    std::string content(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == content.size()) {
            if (used > limit) return std::unexpected(too_large);
            content.resize(std::min(content.size() * 2, limit + 1));
        }
        ssize_t got = ::read(fd.get(), content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    if (used > limit) return std::unexpected(too_large);
    content.resize(used);
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    return StampedContent{std::move(content), stamp_of(st)};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    auto read = read_file_stamped(path, std::numeric_limits<std::size_t>::max() - 1);
    if (!read) return std::unexpected(read.error());
    return std::move(read->bytes);
}

std::expected<FileStamp, std::error_code> file_stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    return stamp_of(st);
}

fs::path final_path(const fs::path& path) {
    fs::path at = path;
    // As many links as the kernel itself follows before it gives up.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t length = ::readlink(at.c_str(), target.data(), target.size());
        if (length < 0) return at;
        if (static_cast<std::size_t>(length) == target.size()) return at;  // grew meanwhile
        target.resize(static_cast<std::size_t>(length));
        at = at.parent_path() / fs::path(target);
    }
    return at;
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view content,
                                                  const std::function<bool()>& unchanged) {
    const fs::path target = final_path(path);
    fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (replacing && (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    fs::path temp;
    Fd out;
    for (int attempt = 0; !out; ++attempt) {
        temp = dir / temp_name_for(target);
        // 0666 lets the umask decide, as for any newly created file.
        out = open_retrying(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (!out && (errno != EEXIST || attempt == 16)) return std::unexpected(last_error());
        if (!out) continue;
        // Locked before anything is written, and checked to be still named:
        // another writer's clean-up may have taken it in the moment between.
        auto locked = try_flock(out.get());
        if (!locked) return std::unexpected(locked.error());
        if (!*locked || !still_named(out.get(), AT_FDCWD, temp.c_str())) out.reset();
    }
    auto fail = [&](std::error_code error) -> std::expected<void, std::error_code> {
        ::unlink(temp.c_str());
        return std::unexpected(error);
    };
    if (replacing) {
        ::fchmod(out.get(), old.st_mode & 07777);
        // Only root may give a file away; anyone else's file stays theirs
        // only if they write it themselves.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(out.get(), old.st_uid, old.st_gid) == 0) {
            ::fchmod(out.get(), old.st_mode & 07777);  // chown clears set-id bits
        }
    }
    if (auto error = write_all(out.get(), content)) return fail(error);
    if (auto error = sync_fd(out.get())) return fail(error);
    if (unchanged && !unchanged()) return fail(std::make_error_code(std::errc::operation_canceled));
    // The lock on the temporary file is held through the rename.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(last_error());
    if (auto error = out.close()) return std::unexpected(error);
    // The rename is durable only once the directory entry is on disk.
    Fd dir_fd = open_retrying(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir_fd) return std::unexpected(last_error());
    if (auto error = sync_fd(dir_fd.get()); error && error != std::errc::invalid_argument) {
        return std::unexpected(error);
    }
    remove_abandoned_temps(dir, target);
    return {};
}

std::expected<void, std::error_code> link_file(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // File systems without RENAME_NOREPLACE: a hard link cannot replace
    // either, though it works for files only.
    if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
    if (::unlink(from.c_str()) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<fs::path, std::error_code> make_temp_dir(std::string_view prefix) {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) return std::unexpected(error);
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).native();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
    return fs::path(pattern);
}

std::error_code remove_tree(const fs::path& path) noexcept {
    std::error_code first_error;
    try {
        fs::path target = path.has_filename() ? path : path.parent_path();
        fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
        Fd dir = open_retrying(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY);
        if (!dir) return errno == ENOENT ? std::error_code{} : last_error();
        remove_entry(dir.get(), target.filename().c_str(), first_error);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    return first_error;
}

namespace {

// The descriptors of this process's file locks, from open to close. A fork
// copies every descriptor, and a flock lasts while any copy of its open file
// is open: a child that goes on without exec would hold the lock for as long
// as it lives, and the parent's next updates would wait for it in vain. So
// the child closes its copies, which leaves the lock with the parent.
// Registering under the mutex that a fork waits for leaves no moment in which
// a child could get a lock descriptor that is not on the list.
class HeldLocks {
public:
    static HeldLocks& of_this_process() {
        static HeldLocks held;
        return held;
    }

    template <class Open>
    Fd open_registered(Open open) {
        std::lock_guard hold(mutex_);
        Fd fd = open();
        if (fd) fds_.push_back(fd.get());
        return fd;
    }

    // Closes fd unless a fork's child has closed it already.
    void close(int fd) {
        std::lock_guard hold(mutex_);
        auto at = std::find(fds_.begin(), fds_.end(), fd);
        if (at == fds_.end()) return;
        fds_.erase(at);
        Fd owned(fd);
    }

private:
    HeldLocks() {
        at_fork([] { of_this_process().mutex_.lock(); }, [] { of_this_process().mutex_.unlock(); },
                [] {
                    HeldLocks& held = of_this_process();
                    for (int fd : held.fds_) ::close(fd);
                    held.fds_.clear();
                    held.mutex_.unlock();
                });
    }

    std::mutex mutex_;
    std::vector<int> fds_;
};

}  // namespace

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& path,
                                                          std::chrono::milliseconds wait) {
    // A link planted in the lock file's place must not make us create or
    // lock a file elsewhere. O_NONBLOCK: a FIFO there must not block.
    constexpr int flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    HeldLocks& held = HeldLocks::of_this_process();
    Fd fd = held.open_registered([&] {
        Fd opened = open_retrying(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | flags, 0666);
        // flock needs no write access: a lock file left by a run as another
        // user (under sudo) is still locked, opened for reading.
        if (!opened && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            opened = open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | flags);
        }
        return opened;
    });
    if (!fd) return std::unexpected(last_error());
    FileLock lock(fd.release());
    if (auto locked = wait_for_lock([&] { return try_flock(static_cast<int>(lock.handle_)); }, wait); !locked) {
        return std::unexpected(locked.error());
    }
    return lock;
}

std::expected<FileLock, std::error_code> FileLock::try_acquire(const fs::path& path, std::string_view holder) {
    // O_NOFOLLOW: a link planted in the lock's place must not get another
    // file truncated.
    // Registered as every lock descriptor is, so that the destructor closes
    // it and a forked child lets go of its copy.
    Fd fd = HeldLocks::of_this_process().open_registered([&] {
        return open_retrying(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_NOCTTY | O_NOFOLLOW, 0644);
    });
    if (!fd) return std::unexpected(last_error());
    FileLock lock(fd.release());
    const int held = static_cast<int>(lock.handle_);
    auto locked = try_flock(held);
    if (!locked) return std::unexpected(locked.error());
    if (!*locked) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    // Emptied first: a reader in between sees no holder rather than a mix
    // of this one's digits and the last one's.
    while (::ftruncate(held, 0) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    if (auto error = write_all(held, holder)) return std::unexpected(error);
    return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

// Closing the descriptor releases the flock.
FileLock::~FileLock() {
    if (handle_ >= 0) HeldLocks::of_this_process().close(static_cast<int>(handle_));
}

namespace {

// A device as /proc/locks writes it: major and minor in hex, at least two
// digits each.
std::string device_text(unsigned major_number, unsigned minor_number) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x", major_number, minor_number);
    return text;
}

// The value of a "name:\tvalue" line of a /proc file.
std::optional<std::string> proc_field(const std::string& table, std::string_view name) {
    for (std::string_view rest = table; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
            return std::string(text::trim(line.substr(name.size() + 1)));
        }
    }
    return std::nullopt;
}

// The devices under which /proc/locks may name the open file's file system.
// It names the superblock's, which stat gives for most; btrfs gives each
// subvolume a device of its own and overlayfs the layer's, so the mount's,
// as /proc/self/mountinfo has it, is taken as well.
std::vector<std::string> devices_of(int fd, const struct stat& st) {
    std::vector<std::string> devices{device_text(major(st.st_dev), minor(st.st_dev))};
    auto fdinfo = read_file("/proc/self/fdinfo/" + std::to_string(fd));
    auto mountinfo = read_file("/proc/self/mountinfo");
    auto mount = fdinfo ? proc_field(*fdinfo, "mnt_id") : std::nullopt;
    if (!mount || !mountinfo) return devices;
    // "36 35 98:0 /mnt1 /mnt2 ...": the mount's id, its parent's, its device.
    const std::string id = *mount + " ";
    for (std::string_view rest = *mountinfo; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        if (!line.starts_with(id)) continue;
        std::string_view fields = line.substr(id.size());
        fields.remove_prefix(std::min(fields.size(), fields.find(' ') + 1));
        unsigned major_number = 0, minor_number = 0;
        if (std::sscanf(std::string(fields.substr(0, fields.find(' '))).c_str(), "%u:%u", &major_number,
                        &minor_number) == 2) {
            devices.push_back(device_text(major_number, minor_number));
        }
        break;
    }
    return devices;
}

// /proc/locks in one read: the kernel holds its lock tables still for the
// whole of one read, so the list is one moment's, where a list read in
// pieces could miss an entry that moved between them.
std::expected<std::string, std::error_code> read_lock_table() {
    for (std::size_t size = std::size_t{64} << 10;; size *= 4) {
        Fd table = open_retrying(AT_FDCWD, "/proc/locks", O_RDONLY | O_NOCTTY);
        if (!table) return std::unexpected(last_error());
        std::string content(size, '\0');
        ssize_t got;
        do {
            got = ::read(table.get(), content.data(), size);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(last_error());
        if (static_cast<std::size_t>(got) < size) {
            content.resize(static_cast<std::size_t>(got));
            return content;
        }
    }
}

// Whether the table lists an exclusive lock held (not waited for) on the
// inode, under one of the devices: "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF".
bool exclusive_lock_listed(const std::string& table, const std::vector<std::string>& devices, ino_t inode) {
    const std::string inode_text = ":" + std::to_string(inode);
    for (std::string_view rest = table; !rest.empty();) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        std::vector<std::string_view> fields;
        while (!(line = text::trim(line)).empty()) {
            std::size_t end = std::min(line.find_first_of(" \t"), line.size());
            fields.push_back(line.substr(0, end));
            line.remove_prefix(end);
        }
        if (fields.size() < 6 || fields[1] == "->" || fields[3] != "WRITE") continue;
        std::string_view where = fields[5];
        if (!where.ends_with(inode_text)) continue;
        where.remove_suffix(inode_text.size());
        if (std::find(devices.begin(), devices.end(), where) != devices.end()) return true;
    }
    return false;
}

// An exclusive flock that another process takes, even for an instant, would
// refuse a qev-sync starting at that instant; the kernel's list shows every
// flock, with no flock of ours. (F_GETLK would be read-only too, but sees
// only fcntl locks, never a flock.)
std::expected<bool, std::error_code> held_by_anyone(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (auto table = read_lock_table()) return exclusive_lock_listed(*table, devices_of(fd, st), st.st_ino);
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return true;
        if (errno != EINTR) return std::unexpected(last_error());
    }
    // Closing lets go of it too; this is at once.
    ::flock(fd, LOCK_UN);
    return false;
}

}  // namespace

std::expected<bool, std::error_code> FileLock::is_held(const fs::path& path) {
    // Registered as every lock descriptor is, for the shared lock.
    HeldLocks& held = HeldLocks::of_this_process();
    Fd opened = held.open_registered(
        [&] { return open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK); });
    if (!opened && errno == ENOENT) return false;
    if (!opened) return std::unexpected(last_error());
    const int fd = opened.release();
    auto answer = held_by_anyone(fd);
    held.close(fd);
    return answer;
}

}  // namespace qev::platform
