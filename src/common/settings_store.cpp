#include "common/settings_store.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/json_layout.hpp"
#include "common/timestamp.hpp"
#include "platform/platform.hpp"

namespace qev {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// ---- The record and its JSON form -----------------------------------------------

namespace {

constexpr std::array<std::string_view, 5> state_texts{"unset", "enabled", "declined",
                                                      "remind-later", "failing"};

struct StateField {};
using TextField = std::optional<std::string> SyncSettings::*;
using CounterField = std::uint32_t SyncSettings::*;

struct Field {
    std::string_view key;
    std::variant<StateField, TextField, CounterField> member;
};

// Declaration order: the order keys are written in and the order of the
// array form.
const std::array<Field, 10> fields{{
    {"state", StateField{}},
    {"remote_url", &SyncSettings::remote_url},
    {"last_prompted_ts", &SyncSettings::last_prompted_ts},
    {"remind_after_ts", &SyncSettings::remind_after_ts},
    {"acked_ts", &SyncSettings::acked_ts},
    {"consecutive_failures", &SyncSettings::consecutive_failures},
    {"recovered_aborts", &SyncSettings::recovered_aborts},
    {"last_failure_ts", &SyncSettings::last_failure_ts},
    {"last_failure_reason", &SyncSettings::last_failure_reason},
    {"next_retry_after_ts", &SyncSettings::next_retry_after_ts},
}};

std::optional<SyncState> state_from_text(std::string_view text) {
    for (std::size_t i = 0; i < state_texts.size(); ++i) {
        if (state_texts[i] == text) return static_cast<SyncState>(i);
    }
    return std::nullopt;
}

std::expected<SyncState, std::string> read_state(const ordered_json& value) {
    if (value.is_string()) {
        if (auto state = state_from_text(value.get_ref<const std::string&>())) return *state;
        return std::unexpected("state: unknown state text");
    }
    // The one-entry object form, {"declined": null}.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        if (auto state = state_from_text(value.begin().key())) return *state;
    }
    return std::unexpected(std::string("state: not a state: ") + value.type_name());
}

std::expected<void, std::string> read_field(SyncSettings& settings, const Field& field,
                                            const ordered_json& value) {
    auto fail = [&](std::string_view expected) {
        return std::unexpected(std::string(field.key) + ": expected " + std::string(expected));
    };
    if (std::holds_alternative<StateField>(field.member)) {
        auto state = read_state(value);
        if (!state) return std::unexpected(state.error());
        settings.state = *state;
    } else if (auto* text = std::get_if<TextField>(&field.member)) {
        if (value.is_string()) {
            settings.*(*text) = value.get<std::string>();
        } else if (value.is_null()) {
            settings.*(*text) = std::nullopt;
        } else {
            return fail("a string or null");
        }
    } else {
        // A number written with a fraction or an exponent parses as a float,
        // so the integer types alone rule those out.
        auto counter = std::get<CounterField>(field.member);
        constexpr std::uint64_t max = UINT32_MAX;
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= max) {
            settings.*counter = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                   value.get<std::uint64_t>() <= max) {
            settings.*counter = static_cast<std::uint32_t>(value.get<std::int64_t>());
        } else {
            return fail("an integer from 0 to 4294967295");
        }
    }
    return {};
}

}  // namespace

ordered_json sync_settings_to_json(const SyncSettings& settings) {
    ordered_json out = ordered_json::object();
    for (const auto& field : fields) {
        std::string key(field.key);
        if (std::holds_alternative<StateField>(field.member)) {
            out[key] = state_texts[static_cast<std::size_t>(settings.state)];
        } else if (auto* text = std::get_if<TextField>(&field.member)) {
            const auto& value = settings.*(*text);
            out[key] = value ? ordered_json(*value) : ordered_json(nullptr);
        } else {
            out[key] = settings.*std::get<CounterField>(field.member);
        }
    }
    return out;
}

std::expected<SyncSettings, std::string> sync_settings_from_json(const ordered_json& value) {
    SyncSettings settings;
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            for (const auto& field : fields) {
                if (field.key != key) continue;
                if (auto read = read_field(settings, field, member); !read) {
                    return std::unexpected(read.error());
                }
            }
        }
        return settings;
    }
    if (value.is_array()) {
        if (value.size() > fields.size()) return std::unexpected("more than ten elements");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto read = read_field(settings, fields[i], value[i]); !read) {
                return std::unexpected(read.error());
            }
        }
        return settings;
    }
    return std::unexpected("not an object or an array: " + std::string(value.type_name()));
}

// ---- Home directory --------------------------------------------------------------

namespace {

// Present, valid Unicode and not empty.
std::optional<std::string> env_nonempty(const char* name) {
    auto value = platform::env_get(name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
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
    if (auto local = env_nonempty("LOCALAPPDATA")) return platform::path_from_text(*local) / "qev";
    auto profile = platform::env_get("USERPROFILE");
    if (profile) return platform::path_from_text(*profile) / "AppData" / "Local" / "qev";
    if (auto data = platform::fallback_data_dir()) return *data / "qev";
    const char* reason = profile.error() == platform::EnvError::NotPresent ? "NotPresent" : "NotUnicode";
    throw std::runtime_error(std::string(platform::data_dir_unset_message) + ": " + reason);
}

fs::path home_dir() {
    if (auto home = env_nonempty("QEV_HOME")) {
        fs::path path = platform::path_from_text(*home);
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

// Builds the document from parser events. nlohmann's own builder finds each
// key of an ordered object by a linear search, which turns an object with many
// members into quadratic work; here a larger object keeps a hash index. Its
// input has passed layout_json_object, so its depth is bounded.
class DocumentBuilder final : public nlohmann::json_sax<ordered_json> {
public:
    explicit DocumentBuilder(ordered_json& root) : root_(root) {}

    bool null() override { return place(nullptr) != nullptr; }
    bool boolean(bool value) override { return place(value) != nullptr; }
    bool number_integer(number_integer_t value) override { return place(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) override { return place(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) override { return place(value) != nullptr; }
    bool string(string_t& value) override { return place(std::move(value)) != nullptr; }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        Open& top = open_.back();
        auto& members = top.value->get_ref<ordered_json::object_t&>();
        // A repeated key keeps its first position and takes the last value.
        std::size_t position = members.size();
        if (members.size() < indexed_from) {
            auto same = std::find_if(members.begin(), members.end(),
                                     [&](const auto& member) { return member.first == key; });
            position = static_cast<std::size_t>(same - members.begin());
        } else {
            if (top.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) top.index.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
            }
            position = top.index.try_emplace(key, members.size()).first->second;
        }
        if (position == members.size()) members.emplace_back(std::move(key), nullptr);
        slot_ = &(members.begin() + static_cast<std::ptrdiff_t>(position))->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Small objects are searched; larger ones get a hash index of their keys.
    static constexpr std::size_t indexed_from = 16;

    struct Open {
        ordered_json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    // Where the next value goes: the root, the end of the open array, or the
    // slot of the key just read. Parents never grow while a child is open, so
    // the pointers stay valid.
    template <class Value>
    ordered_json* place(Value&& value) {
        if (open_.empty()) {
            root_ = std::forward<Value>(value);
            return &root_;
        }
        ordered_json& top = *open_.back().value;
        if (top.is_array()) {
            top.get_ref<ordered_json::array_t&>().emplace_back(std::forward<Value>(value));
            return &top.back();
        }
        *slot_ = std::forward<Value>(value);
        return slot_;
    }

    bool open(ordered_json&& empty) {
        open_.push_back({place(std::move(empty)), {}});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    ordered_json& root_;
    std::vector<Open> open_;
    ordered_json* slot_ = nullptr;
};

// What settings.json holds: nothing, something that is not a JSON object, or
// an object, kept as its layout without the "sync" value and that value.
struct Contents {
    enum class Kind { Missing, Unusable, Object } kind;
    std::string layout;
    std::optional<std::size_t> sync_at;
    std::optional<ordered_json> sync;
};

Contents read_contents(const fs::path& path) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
        // ENOTDIR: the home path is not a directory, so there is no file either.
        bool missing = bytes.error() == std::errc::no_such_file_or_directory ||
                       bytes.error() == std::errc::not_a_directory;
        return {missing ? Contents::Kind::Missing : Contents::Kind::Unusable, {}, {}, {}};
    }
    auto layout = layout_json_object(*bytes);
    if (!layout) return {Contents::Kind::Unusable, {}, {}, {}};
    // Only the "sync" value becomes a tree, since the record is read from it.
    std::optional<ordered_json> sync;
    if (layout->sync_at) {
        DocumentBuilder builder(sync.emplace());
        ordered_json::sax_parse(layout->sync, &builder, ordered_json::input_format_t::json, true, false);
    }
    return {Contents::Kind::Object, std::move(layout->text), layout->sync_at, std::move(sync)};
}

// settings.json.unreadable-20250131T235930Z, with -1, -2, ... when taken.
std::expected<void, std::error_code> move_aside(const fs::path& path) {
    using namespace std::chrono;
    fs::path base = path;
    base += ".unreadable-" + format_compact_timestamp(floor<seconds>(system_clock::now()));
    for (int suffix = 0;; ++suffix) {
        fs::path target = base;
        if (suffix > 0) target += "-" + std::to_string(suffix);
        auto moved = platform::rename_no_replace(path, target);
        if (moved || moved.error() != std::errc::file_exists || suffix == 1000) return moved;
    }
}

SyncSettings record_in(const Contents& contents) {
    if (!contents.sync) return {};
    return sync_settings_from_json(*contents.sync).value_or(SyncSettings{});
}

std::expected<void, std::error_code> write_record(const Contents& contents, const SyncSettings& settings) {
    // Every text here is valid UTF-8 unless a caller put something else into
    // the record; replacing beats throwing from bookkeeping.
    std::string record = sync_settings_to_json(settings).dump(2, ' ', false,
                                                              ordered_json::error_handler_t::replace);
    // One level deeper than dump() puts it; line feeds inside texts are
    // escaped, so every raw one starts a line.
    std::string member;
    member.reserve(record.size() + 64);
    for (char c : record) {
        member += c;
        if (c == '\n') member += "  ";
    }
    std::string text;
    if (contents.kind == Contents::Kind::Object && contents.sync_at) {
        const std::string& layout = contents.layout;
        text.reserve(layout.size() + member.size());
        text.append(layout, 0, *contents.sync_at).append(member).append(layout, *contents.sync_at);
    } else if (contents.kind == Contents::Kind::Object && contents.layout != "{}") {
        // "sync" goes after the last member, before the closing "\n}".
        text = contents.layout.substr(0, contents.layout.size() - 2) + ",\n  \"sync\": " + member + "\n}";
    } else {
        if (contents.kind == Contents::Kind::Unusable) {
            if (auto moved = move_aside(settings_path()); !moved) return moved;
        }
        text = "{\n  \"sync\": " + member + "\n}";
    }
    std::error_code ignored;
    fs::create_directories(settings_path().parent_path(), ignored);
    return platform::replace_file(settings_path(), text);
}

}  // namespace

SyncSettings load_sync_settings() { return record_in(read_contents(settings_path())); }

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings) {
    return write_record(read_contents(settings_path()), settings);
}

std::expected<void, std::error_code> update_sync_settings(
    const std::function<void(SyncSettings&)>& change) {
    fs::path lock_path = settings_path();
    lock_path += ".lock";
    auto lock = platform::FileLock::acquire(lock_path);
    Contents contents = read_contents(settings_path());
    SyncSettings settings = record_in(contents);
    change(settings);
    return write_record(contents, settings);
}

}  // namespace qev
