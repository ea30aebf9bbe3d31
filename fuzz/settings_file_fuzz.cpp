// Any bytes as settings.json: loading never throws, and saving a record over
// them loses nothing. Either the other members stay as they were (numbers
// byte for byte), or the file is moved aside whole and a fresh one written.
// The record saved reads back, unless the stored one could not be read and
// a field the change left alone keeps the stored value that made it so; the
// field changed is written all the same.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/settings_json.hpp"
#include "common/settings_store.hpp"
#include "fuzz_check.hpp"
#include "json_reference.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path home;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

ordered_json without_sync(ordered_json value) {
    value.erase("sync");
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every save flushes to disk; memory-backed storage keeps that cheap.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    home = base / ("qev-fuzz-settings-" + std::to_string(::getpid()));
    fs::create_directories(home);
    (void)qev::platform::env_set("QEV_HOME", home.string());
    std::atexit([] { qev::platform::remove_tree(home); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path file = qev::settings_path();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Settled, so an unreadable file is judged; and judged at once.
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
    qev::test_hooks::pause_before_second_look = [] {};
    qev::SyncSettings loaded = qev::load_sync_settings();
    qev::SyncSettings changed = loaded;
    changed.consecutive_failures = loaded.consecutive_failures == 7 ? 8 : 7;
    FUZZ_CHECK(qev::save_sync_settings(changed).has_value());

    const std::string written = read_all(file);
    auto text = qev::read_settings_text(written);
    FUZZ_CHECK(text && text->layout.sync_at);
    const auto stored = qev::read_settings_text(bytes);
    if (!stored || stored->record_readable) {
        FUZZ_CHECK(text->record == changed);
        FUZZ_CHECK(qev::load_sync_settings() == changed);
    } else {
        const auto sync = ordered_json::parse(qev::reference::kept_tokens_as_texts(text->layout.sync));
        // The yardstick's mark for a number token: a NUL and "#".
        FUZZ_CHECK(sync["consecutive_failures"] == std::string("\0#", 2) + std::to_string(changed.consecutive_failures));
    }
    // Other members' numbers are kept as written, so they are compared as
    // the yardstick reads them.
    auto saved = ordered_json::parse(qev::reference::kept_tokens_as_texts(written), nullptr, false);
    FUZZ_CHECK(saved.is_object());

    bool moved_aside = false;
    for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
            FUZZ_CHECK(!moved_aside);
            FUZZ_CHECK(read_all(entry.path()) == bytes);
            moved_aside = true;
        }
    }
    if (moved_aside) {
        FUZZ_CHECK(without_sync(saved) == ordered_json::object());
    } else {
        // A UTF-16 file is read as its UTF-8.
        std::string original_text = bytes;
        if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
            original_text = qev::text::utf16_to_utf8(std::string_view(bytes).substr(2), bytes[0] == '\xFE').value();
        }
        const qev::reference::Reading original_reading = qev::reference::read(original_text);
        FUZZ_CHECK(original_reading.object.has_value());
        const ordered_json& original = *original_reading.object;
        FUZZ_CHECK(without_sync(saved) == without_sync(original));
    }
    for (const auto& entry : fs::directory_iterator(home)) fs::remove(entry.path());
    return 0;
}
