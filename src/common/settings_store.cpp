#include "common/settings_store.hpp"

#include "common/settings_json.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <qev_sync/timestamp.hpp>
#include "platform/platform.hpp"

namespace qev {

namespace fs = std::filesystem;

// ---- Home directory --------------------------------------------------------------

namespace {

// Present, valid Unicode and not empty.
std::optional<std::string> env_nonempty(const char* name) {
    auto value = platform::env_get(name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// A directory named by a variable, made the system's own form once, before
// anything is joined to it: on Windows a value with a trailing space
// ("set QEV_HOME=C:\x\home && ..." in cmd) would name one directory when
// it is made and none below it when settings.json is looked for.
fs::path path_of_variable(const std::string& value) {
    return platform::system_path(platform::path_from_text(value));
}

// Any existing entry is accepted, also a regular file; a link counts by what
// it points to.
void ensure_home(const fs::path& path, const char* stop_message) {
    std::error_code error;
    if (fs::exists(fs::status(path, error))) return;
    fs::create_directories(path, error);
    if (error) throw std::runtime_error(std::string(stop_message) + ": " + error.message());
}

}  // namespace

fs::path default_home_dir() {
    if (auto local = env_nonempty("LOCALAPPDATA")) return path_of_variable(*local) / "qev";
    // An empty value would make a home relative to whatever the current
    // directory happens to be: it counts as unset, as for the others.
    auto profile = platform::env_get("USERPROFILE");
    if (profile && !profile->empty()) return path_of_variable(*profile) / "AppData" / "Local" / "qev";
    if (auto data = platform::fallback_data_dir()) return *data / "qev";
    const char* reason = !profile && profile.error() == platform::EnvError::NotUnicode ? "NotUnicode" : "NotPresent";
    throw std::runtime_error(std::string(platform::data_dir_unset_message) + ": " + reason);
}

fs::path home_dir() {
    if (auto home = env_nonempty("QEV_HOME")) {
        fs::path path = path_of_variable(*home);
        ensure_home(path, "Failed to create QEV_HOME directory");
        return path;
    }
    fs::path path = default_home_dir();
    ensure_home(path, "Failed to create qev home directory");
    return path;
}

fs::path settings_path() { return home_dir() / "settings.json"; }

// ---- The settings file -------------------------------------------------------------

namespace {

// A larger file is not the tool's settings, and reading it would hold the
// lock and the memory for as long as it takes.
constexpr std::size_t max_settings_size = 64 * 1024 * 1024;

std::int64_t now_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// What settings.json holds, when it could be read: nothing, bytes that are
// not a JSON object (or a directory), or an object.
struct Contents {
    enum class Kind { Missing, Unusable, Object } kind = Kind::Missing;
    bool directory = false;
    // The bytes as read, to recognise the very file read.
    std::string bytes;
    platform::FileStamp stamp;
    // On the system clock, just before the bytes were read.
    std::int64_t read_at_ns = 0;
    // For an object.
    std::optional<SettingsText> text;
};

// Only an absent file and bytes read in full count as read; any other error
// is the caller's to see, since judging a file it could not read would lose
// it.
std::expected<Contents, std::error_code> read_contents(const fs::path& file) {
    const std::int64_t read_at = now_ns();
    auto read = platform::read_file_stamped(file, max_settings_size);
    if (!read) {
        // ENOTDIR: the home path is not a directory, so there is no file either.
        if (read.error() == std::errc::no_such_file_or_directory || read.error() == std::errc::not_a_directory) {
            return Contents{};
        }
        std::error_code status_error;
        if (fs::is_directory(fs::symlink_status(file, status_error))) {
            return Contents{Contents::Kind::Unusable, true, {}, {}, read_at, {}};
        }
        return std::unexpected(read.error());
    }
    Contents contents{Contents::Kind::Unusable, false, std::move(read->bytes), read->stamp, read_at, {}};
    contents.text = read_settings_text(contents.bytes);
    if (contents.text) contents.kind = Contents::Kind::Object;
    return contents;
}

// Whether the name still holds what was read. The stamp tells a file
// replaced or written since, except a write of the same size within the
// same tick of the file system's clock as the one read; the bytes are
// compared too when the file was written so recently that this could be.
bool still_as_read(const fs::path& file, const Contents& read) {
    auto stamp = platform::file_stamp(file);
    if (read.kind == Contents::Kind::Missing || read.directory) {
        return !stamp && (stamp.error() == std::errc::no_such_file_or_directory ||
                          stamp.error() == std::errc::not_a_directory);
    }
    if (!stamp || *stamp != read.stamp) return false;
    constexpr std::int64_t clock_doubt_ns = 2'000'000'000;
    if (read.stamp.modified_ns + clock_doubt_ns < read.read_at_ns) return true;
    auto now = platform::read_file_stamped(file, max_settings_size);
    return now && now->stamp == read.stamp && now->bytes == read.bytes;
}

enum class Attempt { Done, ReadAgain };

// Never judge a file by one look: another program saving in place (as
// Node's fs.writeFile, Python's open('w') and editors on a linked file do)
// may be caught halfway. A file written within the last second is not
// judged at all, and the save fails; an older one is looked at again after
// a pause and must not have changed.
std::expected<Attempt, std::error_code> second_look(const fs::path& file, const Contents& judged) {
    constexpr std::int64_t settle_ns = 1'000'000'000;
    const std::int64_t age = now_ns() - judged.stamp.modified_ns;
    if (age < settle_ns && age > -settle_ns) {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    if (auto hook = std::exchange(test_hooks::pause_before_second_look, nullptr)) {
        hook();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto again = platform::read_file_stamped(file, max_settings_size);
    if (again && again->stamp == judged.stamp && again->bytes == judged.bytes) return Attempt::Done;
    return Attempt::ReadAgain;
}

// settings.json.unreadable-20250131T235930Z, the time the file was judged;
// -1, -2, ... are appended when that name is taken.
fs::path aside_base(const fs::path& file) {
    using namespace std::chrono;
    fs::path name = file;
    name += ".unreadable-" + format_compact_timestamp(floor<seconds>(system_clock::now()));
    return name;
}

// Keeps the judged file under an aside name. A file is kept by a second
// name, so settings.json stays in place until the new file replaces it; the
// name is then checked to hold the very bytes judged, since another writer
// may have put a good file there meanwhile. A directory has no second name
// and is renamed.
std::expected<Attempt, std::error_code> keep_aside(const fs::path& file, const Contents& judged, fs::path& aside) {
    if (!judged.directory) {
        auto looked = second_look(file, judged);
        if (!looked || *looked == Attempt::ReadAgain) return looked;
    }
    if (auto hook = std::exchange(test_hooks::before_move_aside, nullptr)) hook();
    const fs::path base = aside_base(file);
    for (int suffix = 0;; ++suffix) {
        aside = base;
        if (suffix > 0) aside += "-" + std::to_string(suffix);
        auto kept = judged.directory ? platform::rename_no_replace(file, aside) : platform::link_file(file, aside);
        if (kept) break;
        if (kept.error() != std::errc::file_exists || suffix == 1000) return std::unexpected(kept.error());
    }
    if (judged.directory) return Attempt::Done;
    auto now = platform::read_file_stamped(aside, max_settings_size);
    if (now && now->bytes == judged.bytes) return Attempt::Done;
    std::error_code ignored;
    fs::remove(aside, ignored);
    aside.clear();
    if (!now) return std::unexpected(now.error());
    return Attempt::ReadAgain;
}

// Rewrites the file whose old contents were read; ReadAgain when it is no
// longer what was read: an unusable file replaced before it could be kept
// aside, or any file changed by another writer before the rename.
std::expected<Attempt, std::error_code> write_record(const fs::path& file, const Contents& contents,
                                                     const SyncSettings& settings) {
    const std::string text = render_settings_text(contents.text ? &*contents.text : nullptr, settings);
    fs::path aside;
    if (contents.kind == Contents::Kind::Unusable) {
        auto kept = keep_aside(file, contents, aside);
        if (!kept || *kept == Attempt::ReadAgain) return kept;
    }
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    // The last moment before the rename: a save of the rest of the tool
    // that landed meanwhile (while ours was being flushed, or while this
    // writer was stopped) must not be undone.
    auto unchanged = [&] {
        if (auto hook = std::exchange(test_hooks::before_rename, nullptr)) hook();
        return still_as_read(file, contents);
    };
    if (auto written = platform::replace_file(file, text, unchanged); !written) {
        // The old file is still in place; its second name would only confuse.
        if (!aside.empty() && !contents.directory) fs::remove(aside, ignored);
        if (written.error() == std::errc::operation_canceled) return Attempt::ReadAgain;
        return std::unexpected(written.error());
    }
    return Attempt::Done;
}

SyncSettings record_in(const Contents& contents) { return contents.text ? contents.text->record : SyncSettings{}; }

// One save of the file at settings (resolved once by the caller), with
// change applied to the record read; read again, a few times, when another
// writer changes the file under it. Nothing is thrown: running out of
// memory, say, fails the save like any error.
std::expected<void, std::error_code> rewrite(const fs::path& settings,
                                             const std::function<void(SyncSettings&)>& change) try {
    const fs::path file = platform::final_path(settings);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto contents = read_contents(file);
        if (!contents) return std::unexpected(contents.error());
        SyncSettings record = record_in(*contents);
        change(record);
        auto written = write_record(file, *contents, record);
        if (!written) return std::unexpected(written.error());
        if (*written == Attempt::Done) return {};
    }
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
} catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
} catch (const std::exception&) {
    return std::unexpected(std::make_error_code(std::errc::io_error));
}

}  // namespace

SyncSettings load_sync_settings() {
    const fs::path settings = settings_path();
    try {
        auto contents = read_contents(platform::final_path(settings));
        return contents ? record_in(*contents) : SyncSettings{};
    } catch (const std::exception&) {
        return SyncSettings{};
    }
}

// The home directory is resolved anew at each call, as for every public call
// of the store: the caller may point QEV_HOME elsewhere between two saves.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    return rewrite(settings_path(), [&](SyncSettings& record) { record = settings; });
}

namespace {

// How long an update waits for others without a sign of their progress: a
// holder of the lock that is stopped or hung holds an update up this long,
// while a burst of updates that keeps changing the file is waited out.
constexpr auto patience = std::chrono::seconds(2);

// Threads of this process take their turns here, first come first served,
// blocked until woken, before they try the file lock. The file lock can only
// be waited for by trying again and again, and a thread backing off between
// tries can lose every try to threads that keep coming back, which would
// cost its update. So the file lock is only contended by other processes.
//
// A child forked while a thread held its turn would wait for a thread that
// does not exist there; the child starts its queue afresh, and a turn taken
// before the fork ends in it without passing a turn on.
class Turns {
    struct EndTurn {
        std::uint64_t generation = 0;
        void operator()(Turns* turns) const { turns->release(generation); }
    };

public:
    // Held for one update; empty when the turn did not come while the
    // queue, or the holder's wait for the file lock, showed no progress for
    // the patience.
    using Turn = std::unique_ptr<Turns, EndTurn>;

    Turn take() {
        std::unique_lock hold(mutex_);
        const std::uint64_t ticket = next_++;
        std::uint64_t seen = progress_;
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (serving_ != ticket) {
            const bool woken = changed_.wait_until(hold, deadline) == std::cv_status::no_timeout;
            if (progress_ != seen) {
                seen = progress_;
                deadline = std::chrono::steady_clock::now() + patience;
            } else if (!woken && serving_ != ticket) {
                // Given up: its turn is passed over when it comes.
                given_up_.insert(ticket);
                return Turn(nullptr, EndTurn{generation_});
            }
        }
        return Turn(this, EndTurn{generation_});
    }

    // Told by the holder of the turn while it sees others get on.
    void progressed() {
        {
            std::lock_guard hold(mutex_);
            ++progress_;
        }
        changed_.notify_all();
    }

    // Around a fork: the queue is held still, so the child gets it whole.
    void hold_for_fork() { mutex_.lock(); }
    void let_go_after_fork() { mutex_.unlock(); }
    // In the child, only the forking thread is left, and it is not waiting:
    // nobody holds or waits for a turn. The condition variable is made anew,
    // without its destructor, since it may count waiters that are gone.
    void start_afresh_in_child() {
        ++generation_;
        serving_ = next_;
        given_up_.clear();
        new (&changed_) std::condition_variable;
        mutex_.unlock();
    }

private:
    void release(std::uint64_t generation) {
        {
            std::lock_guard hold(mutex_);
            if (generation != generation_) return;
            ++serving_;
            ++progress_;
            while (given_up_.erase(serving_) != 0) ++serving_;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::uint64_t progress_ = 0;
    std::set<std::uint64_t> given_up_;
    std::uint64_t generation_ = 0;
};

Turns& updates_of_this_process() {
    static Turns& turns = [] -> Turns& {
        static Turns made;
        platform::at_fork([] { made.hold_for_fork(); }, [] { made.let_go_after_fork(); },
                          [] { made.start_afresh_in_child(); });
        return made;
    }();
    return turns;
}

// Waits for the file lock while settings.json keeps changing: the holders
// of a busy burst of updates each take it briefly, and a wait bounded from
// its start would give up in the middle of the burst and go on unlocked.
// Gives nothing when the lock is not to be had.
std::optional<platform::FileLock> lock_while_others_progress(const fs::path& lock_path, const fs::path& settings,
                                                             Turns& turns, bool waiting) {
    using namespace std::chrono;
    constexpr milliseconds look_every(100);
    // A file that cannot be looked at shows no progress.
    auto stamp = [&]() -> std::optional<platform::FileStamp> {
        auto now = platform::file_stamp(settings);
        return now ? std::optional(*now) : std::nullopt;
    };
    auto seen = stamp();
    auto deadline = steady_clock::now() + (waiting ? patience : steady_clock::duration::zero());
    for (;;) {
        const auto left = std::max(steady_clock::duration::zero(), deadline - steady_clock::now());
        auto lock = platform::FileLock::acquire(lock_path, std::min(ceil<milliseconds>(left), look_every));
        if (lock) return std::move(*lock);
        if (lock.error() != std::errc::timed_out) return std::nullopt;
        if (auto now = stamp(); now != seen) {
            seen = now;
            deadline = steady_clock::now() + patience;
            turns.progressed();
        } else if (steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

}  // namespace

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    // Resolved once, so the lock and the file it guards are always beside
    // each other even if the environment changes during the update.
    const fs::path settings = settings_path();
    try {
        Turns& turns = updates_of_this_process();
        const Turns::Turn turn = turns.take();
        fs::path lock_path = settings;
        lock_path += ".lock";
        // Without the turn, the thread ahead is hung: one try only.
        const auto lock = lock_while_others_progress(lock_path, platform::final_path(settings), turns, turn != nullptr);
        // Those waiting behind count from here, not from the start of this
        // update's wait.
        turns.progressed();
        return rewrite(settings, change);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    } catch (const std::exception&) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
    }
}

}  // namespace qev
