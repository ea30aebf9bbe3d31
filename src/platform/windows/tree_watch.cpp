// The tree watch on Windows: an overlapped ReadDirectoryChangesW on the tree
// with its subtree and on the few directories outside it that hold git's
// files or a vital entry's name, an absolute waitable timer, a resume notice
// and the stop, all waited on in one WaitForMultipleObjects by the caller's
// own thread.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/platform.hpp"
#include "platform/stop_relay.hpp"
#include "platform/tree_watch.hpp"
#include "platform/windows/change_records.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace fs = std::filesystem;
using win32::Handle;
using win32::WatchTargets;

namespace {

bool same_name(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           (a.empty() || CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL);
}

// Whether `path` is `base` or lies below it, both relative to one directory.
bool at_or_below(std::wstring_view path, std::wstring_view base) {
    if (base.empty()) return true;
    if (path.size() < base.size() || (path.size() > base.size() && path[base.size()] != L'\\')) return false;
    return same_name(path.substr(0, base.size()), base);
}

}  // namespace

win32::ReadOutcome win32::read_outcome(const WatchTargets& targets, DWORD error, std::span<const std::byte> records) {
    // Records that were lost (an overflow: ERROR_NOTIFY_ENUM_DIR, or a
    // completion with none) may have named anything.
    ReadOutcome unknown{.changed = targets.whole || !targets.changes.empty(), .check = true};
    // The thread that issued the read has ended; the handle still serves.
    if (error == ERROR_OPERATION_ABORTED) return unknown;
    if (error != ERROR_SUCCESS && error != ERROR_NOTIFY_ENUM_DIR) {
        unknown.lost = true;
        return unknown;
    }
    if (error == ERROR_NOTIFY_ENUM_DIR || records.empty()) return unknown;

    ReadOutcome outcome;
    constexpr std::size_t header = offsetof(FILE_NOTIFY_INFORMATION, FileName);
    std::wstring name;
    for (std::size_t offset = 0;;) {
        FILE_NOTIFY_INFORMATION record;
        if (records.size() - offset < header) return unknown;
        std::memcpy(&record, records.data() + offset, header);
        const std::size_t room = records.size() - offset - header;
        if (record.FileNameLength % sizeof(wchar_t) != 0 || record.FileNameLength > room) return unknown;
        name.resize(record.FileNameLength / sizeof(wchar_t));
        std::memcpy(name.data(), records.data() + offset + header, record.FileNameLength);

        // Below one too: a tree being deleted shows first as deletions in
        // its .git, while the lock file there lingers pending deletion.
        for (const std::wstring& vital : targets.vitals) {
            if (at_or_below(vital, name) || at_or_below(name, vital)) outcome.check = true;
        }
        if (!outcome.changed) {
            auto below = [&](const std::wstring& skipped) { return at_or_below(name, skipped); };
            // A directory above a watched file counts when it is renamed,
            // made or removed; that it was modified says only that entries
            // in it came or went, and each of those has a record of its own.
            // So git's lock files coming and going in .git (NTFS reports
            // the folder modified for each) wake nothing.
            auto related = [&](const std::wstring& target) {
                return at_or_below(name, target) || (record.Action != FILE_ACTION_MODIFIED && at_or_below(target, name));
            };
            outcome.changed = (targets.whole && std::none_of(targets.skip.begin(), targets.skip.end(), below)) ||
                              std::any_of(targets.changes.begin(), targets.changes.end(), related);
        }

        if (record.NextEntryOffset == 0) return outcome;
        if (record.NextEntryOffset > records.size() - offset) return unknown;
        offset += record.NextEntryOffset;
    }
}

namespace {

using std::chrono::system_clock;

// ERROR_NOTIFY_CLEANUP, which mingw's headers lack: the handle was closed
// under a pending read.
constexpr DWORD error_notify_cleanup = 745;

// Larger reads fail on network drives with ERROR_INVALID_PARAMETER.
constexpr DWORD read_size = 64 * 1024;

constexpr DWORD names_only = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
constexpr DWORD names_and_content =
    names_only | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

// At most this many rounds over the completed reads before a wait reports:
// a tree that never stops changing still lets it return.
constexpr int drain_rounds = 16;

// An absolute path in its plain form, without a trailing separator.
fs::path normal(const fs::path& path) {
    std::error_code ignored;
    fs::path result = fs::absolute(path, ignored).lexically_normal();
    if (!result.has_filename() && result != result.root_path()) result = result.parent_path();
    return result;
}

// `path` relative to `base` when it is `base` or lies below it.
std::optional<std::wstring> relative_below(const fs::path& path, const fs::path& base) {
    const std::wstring_view text = path.native();
    std::wstring_view prefix = base.native();
    if (!prefix.empty() && prefix.back() == L'\\') prefix.remove_suffix(1);  // a root, "C:\"
    if (!at_or_below(text, prefix)) return std::nullopt;
    if (text.size() == prefix.size()) return std::wstring();
    return std::wstring(text.substr(prefix.size() + 1));
}

bool is_missing(const fs::path& path) {
    if (GetFileAttributesW(win32::long_form(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool names_directory(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(win32::long_form(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool on_network_drive(const fs::path& path) {
    const fs::path long_path = win32::long_form(path);
    std::wstring volume(long_path.native().size() + 2, L'\0');
    if (!GetVolumePathNameW(long_path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) return false;
    return GetDriveTypeW(volume.c_str()) == DRIVE_REMOTE;
}

// What a name stands for: another entry put in its place differs.
struct Identity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
    bool operator==(const Identity&) const = default;
};

// The entry under `path`, or the error opening it gave. Opened for nothing
// that stops others renaming or deleting it.
std::expected<Identity, DWORD> identity_of(const fs::path& path) {
    Handle entry(CreateFileW(win32::long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry) return std::unexpected(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(entry.get(), &info)) return std::unexpected(GetLastError());
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

struct Planned {
    fs::path dir;
    bool recursive = false;
    WatchTargets targets{};
};

// Which directories to watch for what: the tree with its subtree; the
// directory of each file outside it (or the nearest one that exists, with
// its subtree, when that directory is missing: git makes it when it writes
// the file); each directory outside it whole; the parent of each vital
// entry, for its name.
std::vector<Planned> plan(const fs::path& tree, const std::vector<fs::path>& skip,
                          const std::vector<fs::path>& files, const std::vector<fs::path>& vital) {
    std::vector<Planned> planned;
    planned.push_back({.dir = tree, .recursive = true, .targets = {.whole = true}});
    auto watch = [&](const fs::path& dir, bool recursive) -> WatchTargets& {
        for (Planned& entry : planned) {
            if (!same_name(entry.dir.native(), dir.native())) continue;
            // A watch of the subtree also sees the directory's own entries.
            entry.recursive = entry.recursive || recursive;
            return entry.targets;
        }
        return planned.emplace_back(Planned{.dir = dir, .recursive = recursive}).targets;
    };
    for (const fs::path& dir : skip) {
        if (auto inside = relative_below(dir, tree); inside && !inside->empty()) {
            planned.front().targets.skip.push_back(std::move(*inside));
        }
    }
    for (const fs::path& file : files) {
        if (auto inside = relative_below(file, tree)) {
            // Outside the skipped parts the whole tree counts already.
            planned.front().targets.changes.push_back(std::move(*inside));
            continue;
        }
        if (names_directory(file)) {
            watch(file, true).changes.emplace_back();
            continue;
        }
        fs::path dir = file.parent_path();
        while (is_missing(dir) && dir.has_relative_path()) dir = dir.parent_path();
        if (dir == file.parent_path()) {
            watch(dir, false).changes.push_back(file.filename().native());
        } else {
            watch(dir, true).changes.push_back(*relative_below(file, dir));
        }
    }
    for (const fs::path& entry : vital) {
        if (auto inside = relative_below(entry, tree); inside && !inside->empty()) {
            planned.front().targets.vitals.push_back(std::move(*inside));
            continue;
        }
        // The tree itself: its own watch ends when it goes, and its parent
        // sees the name go, also while a handle holds the directory back.
        if (!entry.has_relative_path()) continue;
        const fs::path parent = entry.parent_path();
        if (!relative_below(parent, tree)) watch(parent, false).vitals.push_back(entry.filename().native());
    }
    return planned;
}

// One directory's read. Never moved: the system writes to its OVERLAPPED
// and buffer until the read completes.
struct Watch {
    fs::path dir;
    bool recursive = false;
    WatchTargets targets;
    Handle directory;
    Handle completed = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped{};
    // DWORD-aligned, as the records are.
    std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(read_size / sizeof(DWORD));
    bool reading = false;
    // Nothing delivered since it was opened.
    bool fresh = true;

    Watch(fs::path d, bool r, WatchTargets t) : dir(std::move(d)), recursive(r), targets(std::move(t)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        if (!reading) return;
        // The cancelled read still writes its result; it must be done
        // before the buffer and the OVERLAPPED go.
        CancelIoEx(directory.get(), &overlapped);
        DWORD bytes = 0;
        GetOverlappedResult(directory.get(), &overlapped, &bytes, TRUE);
    }

    bool counts_changes() const { return targets.whole || !targets.changes.empty(); }

    std::error_code open() {
        // Shared for deletion, so the user can still rename and remove the
        // folders inside it, and the directory itself.
        directory = Handle(CreateFileW(win32::long_form(dir).c_str(), FILE_LIST_DIRECTORY,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!directory) return win32::last_error();
        fresh = true;
        return {};
    }

    std::error_code read() {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = completed.get();
        ResetEvent(completed.get());
        const DWORD filter = counts_changes() ? names_and_content : names_only;
        if (!ReadDirectoryChangesW(directory.get(), buffer.get(), read_size, recursive, filter, nullptr, &overlapped,
                                   nullptr)) {
            std::error_code error = win32::last_error();
            directory.reset();
            return error;
        }
        reading = true;
        return {};
    }

    // Takes the completed read's records and starts the next read first, so
    // that nothing after them goes unseen.
    win32::ReadOutcome finish() {
        DWORD bytes = 0;
        DWORD error = ERROR_SUCCESS;
        if (!GetOverlappedResult(directory.get(), &overlapped, &bytes, FALSE)) error = GetLastError();
        reading = false;
        if (error == ERROR_SUCCESS) fresh = false;
        const win32::ReadOutcome outcome = win32::read_outcome(
            targets, error, std::span(reinterpret_cast<const std::byte*>(buffer.get()), bytes));
        if (outcome.lost) {
            directory.reset();
            return outcome;
        }
        if (read()) return {.changed = counts_changes(), .check = true, .lost = true};
        return outcome;
    }
};

// The system tells of a resume on a thread of its own, once per process:
// one registration, made on first use and kept, signals the event of every
// watch alive. Without PowerRegisterSuspendResumeNotification (before
// Windows 8) there is no notice, and only the timer runs.
class ResumeNotices {
public:
    static ResumeNotices& instance() {
        // Never destroyed: the system may call in while the process ends.
        static ResumeNotices* notices = new ResumeNotices;
        return *notices;
    }

    bool add(HANDLE event) {
        std::lock_guard lock(mutex_);
        if (!registered_) return false;
        events_.push_back(event);
        return true;
    }

    void remove(HANDLE event) {
        std::lock_guard lock(mutex_);
        std::erase(events_, event);
    }

private:
    // DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS and DEVICE_NOTIFY_CALLBACK, which
    // mingw's headers lack.
    using Callback = ULONG(CALLBACK*)(void* context, ULONG type, void* setting);
    struct Subscription {
        Callback callback;
        void* context;
    };
    static constexpr DWORD device_notify_callback = 2;
    using Register = DWORD(WINAPI*)(DWORD flags, HANDLE recipient, void** registration);

    ResumeNotices() {
        HMODULE power = LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!power) return;
        auto register_notification = reinterpret_cast<Register>(
            reinterpret_cast<void*>(GetProcAddress(power, "PowerRegisterSuspendResumeNotification")));
        void* registration = nullptr;
        registered_ = register_notification &&
                      register_notification(device_notify_callback, &subscription_, &registration) == ERROR_SUCCESS;
    }

    static ULONG CALLBACK notify(void* context, ULONG type, void*) {
        if (type != PBT_APMRESUMEAUTOMATIC) return ERROR_SUCCESS;
        auto* notices = static_cast<ResumeNotices*>(context);
        std::lock_guard lock(notices->mutex_);
        for (HANDLE event : notices->events_) SetEvent(event);
        return ERROR_SUCCESS;
    }

    std::mutex mutex_;
    std::vector<HANDLE> events_;
    Subscription subscription_{&ResumeNotices::notify, this};
    bool registered_ = false;
};

// A due time on the wall clock as SetWaitableTimer takes it: positive, in
// 100 ns units since 1601, UTC. Rounded up, so the timer never fires before
// the caller's clock says the time has come.
LARGE_INTEGER absolute_due_time(system_clock::time_point due) {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t unix_epoch = 116'444'736'000'000'000;
    const std::int64_t since_unix = std::chrono::ceil<Ticks>(due.time_since_epoch()).count();
    LARGE_INTEGER at;
    at.QuadPart = since_unix > std::numeric_limits<std::int64_t>::max() - unix_epoch ? std::numeric_limits<std::int64_t>::max()
                  : since_unix + unix_epoch < 1                                        ? 1
                                                                                       : since_unix + unix_epoch;
    return at;
}

}  // namespace

struct TreeWatch::State {
    fs::path tree;
    std::vector<fs::path> skip;
    std::vector<fs::path> files;
    std::vector<fs::path> vital;
    // Each vital entry's, from the start.
    std::vector<std::optional<Identity>> identities;

    Handle stopped = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Handle timer = Handle(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_MANUAL_RESET,
                                                 TIMER_MODIFY_STATE | SYNCHRONIZE));
    Handle resumed = Handle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    bool resume_notices = false;
    std::vector<std::unique_ptr<Watch>> watches;
    // Directories whose watch failed before delivering anything while they
    // still existed: opening them again would fail the same way.
    std::vector<fs::path> given_up;
    std::optional<std::string> incomplete;
    bool gone = false;
    bool wait_failed = false;
    // Last, so it goes first: no stop request reaches a closed event.
    std::optional<StopRelay> on_stop;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (resume_notices) ResumeNotices::instance().remove(resumed.get());
    }

    void say_incomplete(std::string why) {
        if (!incomplete) incomplete = std::move(why);
    }

    // Opens a watch for every planned directory that has none open. Only a
    // tree that cannot be opened at all is an error: a file system that
    // cannot watch it leaves the caller to look at its interval.
    std::error_code open_watches() {
        std::erase_if(watches, [](const auto& watch) { return !watch->directory; });
        std::error_code tree_error;
        for (Planned& entry : plan(tree, skip, files, vital)) {
            auto open = std::find_if(watches.begin(), watches.end(), [&](const auto& watch) {
                return same_name(watch->dir.native(), entry.dir.native()) && watch->recursive == entry.recursive;
            });
            if (open != watches.end()) {
                (*open)->targets = std::move(entry.targets);
                continue;
            }
            if (std::find(given_up.begin(), given_up.end(), entry.dir) != given_up.end()) continue;
            auto watch = std::make_unique<Watch>(std::move(entry.dir), entry.recursive, std::move(entry.targets));
            if (!watch->completed) return win32::last_error();
            // WaitForMultipleObjects takes 64 handles, the stop, the resume
            // and the timer among them.
            std::error_code error = watches.size() + 3 < MAXIMUM_WAIT_OBJECTS
                                        ? watch->open()
                                        : std::make_error_code(std::errc::too_many_files_open);
            if (error && watch->dir == tree) {
                tree_error = error;
                continue;
            }
            if (!error) error = watch->read();
            if (error) {
                say_incomplete("changes in " + path_to_text(watch->dir) + " cannot be watched: " + error.message());
                continue;
            }
            watches.push_back(std::move(watch));
        }
        return tree_error;
    }

    // Gone also when a name stands for another entry now, or for one
    // pending deletion (ERROR_ACCESS_DENIED on opening it), or when a lock
    // file this process holds in it is being deleted: under the delete
    // rules of FAT, network shares and older systems such an entry lingers
    // while anyone holds it open, and the user's delete of the tree waits
    // for the watch and the lock to let go.
    void check_vital() {
        identities.resize(vital.size());
        for (std::size_t i = 0; i < vital.size() && !gone; ++i) {
            const auto identity = identity_of(vital[i]);
            if (!identity) {
                const DWORD error = identity.error();
                gone = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED;
                continue;
            }
            if (!identities[i]) identities[i] = *identity;
            gone = *identities[i] != *identity || win32::held_lock_deleted_below(vital[i]);
        }
    }

    // Takes every completed read, starting each next one before looking at
    // the records. True when any of them counted.
    bool collect() {
        bool changed = false;
        bool check = false;
        bool lost = false;
        for (int round = 0; round < drain_rounds; ++round) {
            bool any = false;
            for (const auto& watch : watches) {
                if (!watch->reading || WaitForSingleObject(watch->completed.get(), 0) != WAIT_OBJECT_0) continue;
                any = true;
                const bool fresh = watch->fresh;
                const win32::ReadOutcome outcome = watch->finish();
                changed = changed || outcome.changed;
                check = check || outcome.check;
                if (outcome.lost) {
                    lost = true;
                    if (fresh && !is_missing(watch->dir)) given_up.push_back(watch->dir);
                }
            }
            if (!any) break;
        }
        // A lost watch's handle is closed by now, so a directory that only
        // it held back is really gone before the look.
        if (check) check_vital();
        if (lost && !gone) {
            if (std::error_code error = open_watches()) {
                say_incomplete("changes in " + path_to_text(tree) + " cannot be watched: " + error.message());
            }
            for (const fs::path& dir : given_up) {
                say_incomplete("changes in " + path_to_text(dir) + " are no longer watched");
            }
        }
        return changed;
    }
};

TreeWatch::TreeWatch(State* state) noexcept : state_(state) {}

TreeWatch::TreeWatch(TreeWatch&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

TreeWatch::~TreeWatch() { delete state_; }

std::expected<TreeWatch, std::error_code> TreeWatch::start(const WatchSpec& spec, std::stop_token stop) {
    auto state = std::make_unique<State>();
    if (!state->stopped || !state->timer || !state->resumed) return std::unexpected(win32::last_error());
    state->tree = normal(spec.tree);
    for (const fs::path& path : spec.skip) state->skip.push_back(normal(state->tree / path));
    for (const fs::path& path : spec.files) state->files.push_back(normal(path));
    for (const fs::path& path : spec.vital) state->vital.push_back(normal(path));

    if (std::error_code error = state->open_watches()) return std::unexpected(error);
    if (on_network_drive(state->tree)) {
        state->say_incomplete(path_to_text(state->tree) +
                              " is on a network drive, where changes made from other machines are not reported");
    }
    state->resume_notices = ResumeNotices::instance().add(state->resumed.get());
    state->check_vital();
    state->on_stop.emplace(std::move(stop), [event = state->stopped.get()] { SetEvent(event); });
    return TreeWatch(state.release());
}

Wake TreeWatch::wait(std::optional<system_clock::time_point> due) {
    State& state = *state_;
    if (WaitForSingleObject(state.stopped.get(), 0) == WAIT_OBJECT_0) return Wake::Stopped;
    state.check_vital();
    if (state.gone) return Wake::Gone;
    // Before any pending change, which stays pending: changes that never
    // stop must not hold back a due time.
    if (due && *due <= system_clock::now()) return Wake::Due;
    // The timer follows the wall clock through a change of the clock and a
    // suspend. Should it refuse, a wait measured from now stands in.
    bool timed = false;
    if (due) {
        const LARGE_INTEGER at = absolute_due_time(*due);
        timed = SetWaitableTimer(state.timer.get(), &at, 0, nullptr, nullptr, FALSE);
    }
    for (;;) {
        DWORD timeout = INFINITE;
        if (due && !timed) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - system_clock::now()).count();
            timeout = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, INFINITE - 1));
        }
        // Lowest first when several are signalled: the stop, the time, the
        // changes, the resume.
        std::vector<HANDLE> handles{state.stopped.get()};
        if (timed) handles.push_back(state.timer.get());
        const std::size_t watched_begin = handles.size();
        for (const auto& watch : state.watches) {
            if (watch->reading) handles.push_back(watch->completed.get());
        }
        const std::size_t watched_end = handles.size();
        if (state.resume_notices) handles.push_back(state.resumed.get());
        const DWORD signalled =
            win32::wait_for_handles(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
        if (signalled == WAIT_TIMEOUT) return Wake::Due;
        const std::size_t index = signalled - WAIT_OBJECT_0;
        if (index >= handles.size()) {
            // Nothing can be waited on. The first time the caller looks at
            // the tree itself; from then on it does so at its interval, as
            // for a tree that cannot be watched, rather than spin.
            if (!std::exchange(state.wait_failed, true)) {
                const std::error_code error = win32::last_error();
                state.say_incomplete("changes in " + path_to_text(state.tree) + " cannot be waited for: " +
                                     error.message());
                return Wake::Changed;
            }
            DWORD until_due = INFINITE;
            if (due) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - system_clock::now()).count();
                until_due = static_cast<DWORD>(std::clamp<std::int64_t>(left, 0, INFINITE - 1));
            }
            const DWORD stopped = WaitForSingleObject(state.stopped.get(), until_due);
            if (stopped == WAIT_OBJECT_0) return Wake::Stopped;
            if (stopped == WAIT_TIMEOUT) return Wake::Due;
            Sleep(1000);
            return Wake::Changed;
        }
        if (index == 0) return Wake::Stopped;
        if (index < watched_begin) return Wake::Due;
        if (index < watched_end) {
            const bool changed = state.collect();
            if (state.gone) return Wake::Gone;
            if (changed) return Wake::Changed;
            continue;
        }
        return Wake::Resumed;
    }
}

void TreeWatch::discard() { (void)state_->collect(); }

std::optional<std::string> TreeWatch::incomplete() const { return state_->incomplete; }

}  // namespace qev::platform
