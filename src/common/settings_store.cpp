#include "common/settings_store.hpp"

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
#include <utility>

#include "common/timestamp.hpp"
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

// What settings.json holds, when it could be read: nothing, bytes that are
// not a JSON object (or a directory), or an object.
struct Contents {
    enum class Kind { Missing, Unusable, Object } kind = Kind::Missing;
    bool directory = false;
    // The bytes as read, to recognise the very file judged unusable.
    std::string bytes;
    // For an object; its sync view is not used past reading.
    std::optional<SettingsText> text;
};

// Only an absent file and bytes read in full count as read; any other error
// is the caller's to see, since judging a file it could not read would lose
// it.
std::expected<Contents, std::error_code> read_contents(const fs::path& file) {
    auto bytes = platform::read_file(file);
    if (!bytes) {
        // ENOTDIR: the home path is not a directory, so there is no file either.
        if (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory) {
            return Contents{};
        }
        std::error_code status_error;
        if (fs::is_directory(fs::symlink_status(file, status_error))) {
            return Contents{Contents::Kind::Unusable, true, {}, {}};
        }
        return std::unexpected(bytes.error());
    }
    Contents contents{Contents::Kind::Unusable, false, std::move(*bytes), {}};
    contents.text = read_settings_text(contents.bytes);
    if (contents.text) contents.kind = Contents::Kind::Object;
    return contents;
}

// settings.json.unreadable-20250131T235930Z, the time the file was judged;
// -1, -2, ... are appended when that name is taken.
fs::path aside_base(const fs::path& file) {
    using namespace std::chrono;
    fs::path name = file;
    name += ".unreadable-" + format_compact_timestamp(floor<seconds>(system_clock::now()));
    return name;
}

enum class Aside { Kept, Changed };

// Keeps the judged file under an aside name. A file is kept by a second
// name, so settings.json stays in place until the new file replaces it; the
// name is then checked to hold the very bytes judged, since another writer
// may have put a good file there meanwhile. A directory has no second name
// and is renamed.
std::expected<Aside, std::error_code> keep_aside(const fs::path& file, const Contents& judged, fs::path& aside) {
    if (auto hook = std::exchange(test_hooks::before_move_aside, nullptr)) hook();
    const fs::path base = aside_base(file);
    for (int suffix = 0;; ++suffix) {
        aside = base;
        if (suffix > 0) aside += "-" + std::to_string(suffix);
        auto kept = judged.directory ? platform::rename_no_replace(file, aside) : platform::link_file(file, aside);
        if (kept) break;
        if (kept.error() != std::errc::file_exists || suffix == 1000) return std::unexpected(kept.error());
    }
    if (judged.directory) return Aside::Kept;
    auto now = platform::read_file(aside);
    if (now && *now == judged.bytes) return Aside::Kept;
    std::error_code ignored;
    fs::remove(aside, ignored);
    if (!now) return std::unexpected(now.error());
    return Aside::Changed;
}

// Rewrites the file whose old contents were read; Changed when an unusable
// file was replaced before it could be kept aside, so it must be read again.
std::expected<Aside, std::error_code> write_record(const fs::path& file, const Contents& contents,
                                                   const SyncSettings& settings) {
    const std::string text = render_settings_text(contents.text ? &contents.text->layout : nullptr, settings);
    fs::path aside;
    if (contents.kind == Contents::Kind::Unusable) {
        auto kept = keep_aside(file, contents, aside);
        if (!kept || *kept == Aside::Changed) return kept;
    }
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    if (auto written = platform::replace_file(file, text); !written) {
        // The old file is still in place; its second name would only confuse.
        if (!aside.empty() && !contents.directory) fs::remove(aside, ignored);
        return std::unexpected(written.error());
    }
    return Aside::Kept;
}

SyncSettings record_in(const Contents& contents) { return contents.text ? contents.text->record : SyncSettings{}; }

// One save of the file at settings (resolved once by the caller), with
// change applied to the record read; read again, a few times, when another
// writer swaps an unusable file for a new one under it.
std::expected<void, std::error_code> rewrite(const fs::path& settings,
                                             const std::function<void(SyncSettings&)>& change) {
    const fs::path file = platform::final_path(settings);
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto contents = read_contents(file);
        if (!contents) return std::unexpected(contents.error());
        SyncSettings record = record_in(*contents);
        change(record);
        auto written = write_record(file, *contents, record);
        if (!written) return std::unexpected(written.error());
        if (*written == Aside::Kept) return {};
    }
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
}

}  // namespace

SyncSettings load_sync_settings() {
    auto contents = read_contents(platform::final_path(settings_path()));
    return contents ? record_in(*contents) : SyncSettings{};
}

// The home directory is resolved anew at each call, as for every public call
// of the store: the caller may point QEV_HOME elsewhere between two saves.
std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    return rewrite(settings_path(), [&](SyncSettings& record) { record = settings; });
}

namespace {

// Threads of this process take their turns here, first come first served,
// blocked until woken, before they try the file lock. The file lock can only
// be waited for by trying again and again, and a thread backing off between
// tries can lose every try to threads that keep coming back, past the bound
// of the wait, which costs its update. So the file lock is only contended by
// other processes.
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
    // Held for one update; empty when the turn did not come by the deadline.
    using Turn = std::unique_ptr<Turns, EndTurn>;

    Turn take(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock hold(mutex_);
        const std::uint64_t ticket = next_++;
        if (changed_.wait_until(hold, deadline, [&] { return serving_ == ticket; })) {
            return Turn(this, EndTurn{generation_});
        }
        // Given up: its turn is passed over when it comes.
        given_up_.insert(ticket);
        return Turn(nullptr, EndTurn{generation_});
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
            while (given_up_.erase(serving_) != 0) ++serving_;
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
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

}  // namespace

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    using namespace std::chrono;
    // Both waits together are bounded: a holder that is stopped or hung must
    // not hold up the update for longer than this.
    const auto deadline = steady_clock::now() + seconds(2);
    const Turns::Turn turn = updates_of_this_process().take(deadline);
    // Resolved once, so the lock and the file it guards are always beside
    // each other even if the environment changes during the update.
    const fs::path settings = settings_path();
    fs::path lock_path = settings;
    lock_path += ".lock";
    const auto left = std::max(steady_clock::duration::zero(), deadline - steady_clock::now());
    auto lock = platform::FileLock::acquire(lock_path, ceil<milliseconds>(left));
    return rewrite(settings, change);
}

}  // namespace qev
