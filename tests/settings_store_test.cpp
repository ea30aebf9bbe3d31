#include "common/settings_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"
#include "sync_records.hpp"

namespace qev {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::full_record;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::with;
using test::write_text;

// ---- Home directory ----------------------------------------------------------------

// Every variable that takes part in finding the home directory, so each case
// starts from a known environment.
struct HomeEnv {
    ScopedEnv qev_home;
    ScopedEnv local_app_data;
    ScopedEnv user_profile;
    ScopedEnv xdg_data_home;
    ScopedEnv home;
};

struct HomeCase {
    const char* name;
    std::optional<std::string> qev_home, local_app_data, user_profile, xdg_data_home, home;
    std::string expected;  // a path below the case's TempDir, or a relative path
    bool below_temp = true;
    friend void PrintTo(const HomeCase& c, std::ostream* out) { *out << c.name; }
};

class HomeDirectory : public testing::TestWithParam<HomeCase> {};

TEST_P(HomeDirectory, FollowsThePrecedence) {
    const HomeCase& c = GetParam();
    auto set = [](const std::optional<std::string>& value) { return value && !value->empty(); };
    if (qev::test::on_windows && !set(c.qev_home) && !set(c.local_app_data) && !set(c.user_profile)) {
        GTEST_SKIP() << "Windows has no home beyond LOCALAPPDATA and USERPROFILE";
    }
    TempDir temp;
    auto at = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value || value->empty()) return value;
        return (temp.path() / *value).string();
    };
    HomeEnv env{{"QEV_HOME", at(c.qev_home)},
                {"LOCALAPPDATA", at(c.local_app_data)},
                {"USERPROFILE", at(c.user_profile)},
                {"XDG_DATA_HOME", c.xdg_data_home == "relative" ? c.xdg_data_home : at(c.xdg_data_home)},
                {"HOME", at(c.home)}};
    fs::path expected = c.below_temp ? temp.path() / c.expected : fs::path(c.expected);
    if (c.qev_home && !c.qev_home->empty()) {
        EXPECT_EQ(home_dir(), expected);
    } else {
        EXPECT_EQ(default_home_dir(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HomeDirectory,
    testing::Values(
        HomeCase{"qev_home_first", "q", "l", "u", "x", "h", "q"},
        HomeCase{"empty_qev_home_skipped", "", "l", "u", std::nullopt, std::nullopt, "l/qev"},
        HomeCase{"local_app_data", std::nullopt, "l", "u", "x", "h", "l/qev"},
        HomeCase{"empty_local_app_data_skipped", std::nullopt, "", "u", std::nullopt, std::nullopt,
                 "u/AppData/Local/qev"},
        HomeCase{"user_profile", std::nullopt, std::nullopt, "u", "x", "h", "u/AppData/Local/qev"},
        // Not a home relative to the current directory.
        HomeCase{"empty_user_profile_skipped", std::nullopt, std::nullopt, "", "x", "h", "x/qev"},
        HomeCase{"xdg_data_home", std::nullopt, std::nullopt, std::nullopt, "x", "h", "x/qev"},
        HomeCase{"empty_xdg_data_home_skipped", std::nullopt, std::nullopt, std::nullopt, "", "h",
                 "h/.local/share/qev"},
        HomeCase{"relative_xdg_data_home_skipped", std::nullopt, std::nullopt, std::nullopt,
                 "relative", "h", "h/.local/share/qev"},
        HomeCase{"home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "h",
                 "h/.local/share/qev"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(HomeDirectory, StopsWithoutAnyVariable) {
    // Empty values count as unset, so they end in the same stop.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        HomeEnv env{{"QEV_HOME", value},
                    {"LOCALAPPDATA", value},
                    {"USERPROFILE", value},
                    {"XDG_DATA_HOME", value},
                    {"HOME", value}};
        try {
            default_home_dir();
            ADD_FAILURE() << "no stop";
        } catch (const std::runtime_error& stop) {
            EXPECT_EQ(stop.what(),
                      std::string(qev::test::on_windows ? "LOCALAPPDATA or USERPROFILE must be set on Windows"
                                                        : "LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set") +
                          ": NotPresent");
        }
    }
}

// An encoded lone surrogate: not UTF-8 as bytes, and on Windows it sets a
// UTF-16 value that is not valid Unicode either.
TEST(HomeDirectory, UserProfileThatIsNotUnicodeDoesNotCount) {
    TempDir temp;
    HomeEnv env{{"QEV_HOME", std::nullopt},
                {"LOCALAPPDATA", "\xED\xA0\x80"},
                {"USERPROFILE", "\xED\xA0\x80"},
                {"XDG_DATA_HOME", std::nullopt},
                {"HOME", temp.path().string()}};
    if (qev::test::on_windows) {
        EXPECT_THROW(
            {
                try {
                    default_home_dir();
                } catch (const std::runtime_error& stop) {
                    EXPECT_STREQ(stop.what(), "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode");
                    throw;
                }
            },
            std::runtime_error);
    } else {
        EXPECT_EQ(default_home_dir(), temp.path() / ".local/share/qev");
    }
}

TEST(HomeDirectory, CreatesMissingLevelsButNoSettingsFile) {
    TempDir temp;
    ScopedEnv home("QEV_HOME", (temp / "one/two").string());
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_TRUE(fs::is_directory(temp / "one/two"));
    EXPECT_TRUE(fs::is_empty(temp / "one/two"));
}

TEST(HomeDirectory, StopsWhenItCannotBeCreated) {
    TempDir temp;
    write_text(temp / "file", "x");
    struct Case {
        const char* variable;
        const char* message;
    };
    for (const Case& c : {Case{"QEV_HOME", "Failed to create QEV_HOME directory: "},
                          Case{"LOCALAPPDATA", "Failed to create qev home directory: "}}) {
        ScopedEnv qev_home("QEV_HOME", std::nullopt);
        ScopedEnv blocked(c.variable, (temp / "file/below").string());
        try {
            home_dir();
            ADD_FAILURE() << c.variable << ": no stop";
        } catch (const std::runtime_error& stop) {
            EXPECT_EQ(stop.what(), std::string(c.message) +
                                       std::make_error_code(std::errc::not_a_directory).message());
        }
    }
}

// "set QEV_HOME=C:\x\home && ..." in cmd keeps the space: Win32 drops it
// when it makes the directory, so every name joined below must be built on
// the home as made, or no save is ever found again.
TEST(HomeDirectory, TrailingSpacesAndDotsStillFindTheSavedFile) {
    for (const char* name : {"home ", "home.", "home . "}) {
        SCOPED_TRACE(std::string("\"") + name + "\"");
        TempDir temp;
        ScopedEnv home("QEV_HOME", (temp / name).string());
        ASSERT_TRUE(save_sync_settings(with(SyncState::Enabled)).has_value());
        EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
        EXPECT_TRUE(fs::exists(settings_path()));
        EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
    }
}

TEST(HomeDirectory, RegularFileIsAcceptedButCannotHoldSettings) {
    TempDir temp;
    write_text(temp / "file", "content");
    ScopedEnv home("QEV_HOME", (temp / "file").string());
    EXPECT_EQ(home_dir(), temp / "file");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_FALSE(save_sync_settings(with(SyncState::Enabled)).has_value());
    EXPECT_EQ(read_text(temp / "file"), "content");
}

// ---- The settings file --------------------------------------------------------------

const std::string default_sync_member = R"("sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  })";

// A file another program is not in the middle of writing: last written
// well over a second ago. An unreadable file written more recently is never
// judged, and the pause before a second look is skipped.
void write_settled(const fs::path& path, std::string_view content) {
    write_text(path, content);
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
    test_hooks::pause_before_second_look = [] {};
}

class SettingsFile : public testing::Test {
protected:
    fs::path file() const { return temp_ / "settings.json"; }
    // Names of the files the save moved aside.
    std::vector<fs::path> moved_aside() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp_.path())) {
            if (entry.path().filename().string().starts_with("settings.json.unreadable-")) {
                found.push_back(entry.path());
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    TempDir temp_;
    ScopedEnv home_{"QEV_HOME", temp_.path().string()};
};

TEST_F(SettingsFile, DefaultSaveWritesTheExactText) {
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(read_text(file()), "{\n  " + default_sync_member + "\n}");
}

TEST_F(SettingsFile, RepeatedSyncIsReadFromItsLastValue) {
    write_text(file(), R"({"sync": {"state": "enabled"}, "a": 1, "sync": {"state": "declined"}})");
    EXPECT_EQ(load_sync_settings(), with(SyncState::Declined));
}

TEST_F(SettingsFile, SavedRecordLoadsBack) {
    ASSERT_TRUE(save_sync_settings(full_record()).has_value());
    EXPECT_EQ(load_sync_settings(), full_record());
    EXPECT_TRUE(read_text(file()).ends_with("}"));
}

// The default member with another stored state, or with other members of
// "sync" after the ten fields.
std::string with_state(std::string_view state) {
    std::string member = default_sync_member;
    return member.replace(member.find("\"unset\""), 7, state);
}
std::string with_extra(std::string_view extra, std::string_view state = "\"unset\"") {
    std::string member = with_state(state);
    return member.insert(member.size() - 4, ",\n    " + std::string(extra));
}

// The text in UTF-16 of the given order, with its byte-order mark.
std::string utf16(std::u32string_view text, bool big_endian) {
    std::string out;
    auto unit = [&](char32_t u) {
        const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    };
    unit(0xFEFF);
    for (char32_t c : text) {
        if (c < 0x10000) {
            unit(c);
        } else {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out;
}

struct KeepCase {
    const char* name;
    std::string before;
    std::string after;  // the file after saving the default record
    friend void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }
};

class SettingsFileKeeping : public SettingsFile, public testing::WithParamInterface<KeepCase> {};

TEST_P(SettingsFileKeeping, KeepsOtherMembersInTheirOrder) {
    write_text(file(), GetParam().before);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(read_text(file()), GetParam().after);
    EXPECT_TRUE(moved_aside().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileKeeping,
    testing::Values(
        KeepCase{"sync_between_two",
                 R"({"theme": "dark", "sync": {"state": "enabled"}, "window": {"w": 800, "tabs": [1, "two", null, true, {}, []]}})",
                 "{\n  \"theme\": \"dark\",\n  " + default_sync_member +
                     ",\n  \"window\": {\n    \"w\": 800,\n    \"tabs\": [\n      1,\n      \"two\",\n"
                     "      null,\n      true,\n      {},\n      []\n    ]\n  }\n}"},
        KeepCase{"sync_added_last", R"({"b": false, "a": null})",
                 "{\n  \"b\": false,\n  \"a\": null,\n  " + default_sync_member + "\n}"},
        KeepCase{"unreadable_sync_state_kept", "{\"sync\": {\"state\": \"paused\"}, \"a\": 1}\n",
                 "{\n  " + with_state("\"paused\"") + ",\n  \"a\": 1\n}"},
        KeepCase{"extra_sync_keys_kept_last", R"({"sync": {"extra": [1], "state": "unset"}})",
                 "{\n  " + with_extra("\"extra\": [\n      1\n    ]") + "\n}"},
        KeepCase{"strings_with_escapes",
                 "{\"s\": \"q\\\"b\\\\ \\/ \\b\\f\\n\\r\\t\\u0001\\u001F\\u007f\\u00e9 \xE2\x82\xAC\xF0\x9F\x98\x80\"}",
                 "{\n  \"s\": \"q\\\"b\\\\ / \\b\\f\\n\\r\\t\\u0001\\u001f\x7F\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80\",\n  " +
                     default_sync_member + "\n}"},
        KeepCase{"byte_order_mark_dropped", "\xEF\xBB\xBF{\"a\": 1}",
                 "{\n  \"a\": 1,\n  " + default_sync_member + "\n}"},
        KeepCase{"number_beyond_double_in_sync_kept", R"({"sync": {"state": "enabled", "x": 1e400}, "a": 1})",
                 "{\n  " + with_extra("\"x\": 1e400", "\"enabled\"") + ",\n  \"a\": 1\n}"},
        // Half a surrogate pair, as JavaScript and Python write a text cut
        // inside a character, is kept as written; a whole pair is a
        // character.
        KeepCase{"surrogate_escapes", R"({"cut": "a\ud83d", "low": "\uDE00b", "pair": "\ud83d\ude00"})",
                 "{\n  \"cut\": \"a\\ud83d\",\n  \"low\": \"\\uDE00b\",\n  \"pair\": \"\xF0\x9F\x98\x80\",\n  " +
                     default_sync_member + "\n}"},
        // Windows PowerShell 5.1 writes UTF-16 with a byte-order mark; the
        // file is written back in UTF-8.
        KeepCase{"utf16_little_endian", utf16(U"{\"a\": \"\u00e9\u20ac\U0001F600\"}", false),
                 "{\n  \"a\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\n  " + default_sync_member + "\n}"},
        KeepCase{"utf16_big_endian", utf16(U"{\"a\": \"\u00e9\u20ac\U0001F600\"}", true),
                 "{\n  \"a\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\n  " + default_sync_member + "\n}"},
        KeepCase{"repeated_keys_written_back", R"({"a": 1, "b": {"c": 2, "c": 3}, "a": 4})",
                 "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": 2,\n    \"c\": 3\n  },\n  \"a\": 4,\n  " +
                     default_sync_member + "\n}"},
        KeepCase{"repeated_sync_first_place_only", R"({"sync": 1, "a": [], "sync": {"state": "x"}})",
                 "{\n  " + with_state("\"x\"") + ",\n  \"a\": []\n}"},
        KeepCase{"white_space_around", " \t\r\n{}\n\n", "{\n  " + default_sync_member + "\n}"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Other members' numbers are written back byte for byte, whatever their size
// and precision; nothing here needs their value.
class SettingsFileNumbers : public SettingsFile, public testing::WithParamInterface<const char*> {};

TEST_P(SettingsFileNumbers, KeepsTheTokenAsWritten) {
    const std::string token = GetParam();
    write_text(file(), "{\"n\": " + token + ", \"in\": [" + token + "], \"sync\": {\"state\": \"enabled\"}}");
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_EQ(read_text(file()),
              "{\n  \"n\": " + token + ",\n  \"in\": [\n    " + token + "\n  ],\n  " + default_sync_member + "\n}");
    EXPECT_TRUE(moved_aside().empty());
}

INSTANTIATE_TEST_SUITE_P(Tokens, SettingsFileNumbers,
                         testing::Values("0", "-0", "-0.0", "1.0", "0.1", "1E2", "1e+2", "1.50e-7", "1e-400",
                                         "-1e400", "1e400", "123456789012345678901234567890",
                                         "18446744073709551616", "-9223372036854775809",
                                         "3.141592653589793238462643383279"));

std::string nested(std::size_t depth) {
    return "{\"deep\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

struct UnreadableCase {
    const char* name;
    std::string content;
    friend void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }
};

class SettingsFileUnreadable : public SettingsFile,
                               public testing::WithParamInterface<UnreadableCase> {};

TEST_P(SettingsFileUnreadable, LoadsAsDefaultAndSaveMovesItAside) {
    write_settled(file(), GetParam().content);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(with(SyncState::Enabled)).has_value());
    auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), GetParam().content);
    EXPECT_EQ(ordered_json::parse(read_text(file())),
              ordered_json({{"sync", sync_settings_to_json(with(SyncState::Enabled))}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileUnreadable,
    testing::Values(UnreadableCase{"empty", ""},
                    UnreadableCase{"invalid_json", "{\"sync\": "},
                    UnreadableCase{"trailing_text", "{} x"},
                    UnreadableCase{"two_values", "{} {}"},
                    UnreadableCase{"comment", "{} // note"},
                    UnreadableCase{"block_comment", "/* note */ {}"},
                    UnreadableCase{"invalid_utf8_in_string", "{\"a\": \"\xFF\"}"},
                    UnreadableCase{"nul_after_value", std::string("{}\0", 3)},
                    UnreadableCase{"array", "[1, 2]"},
                    UnreadableCase{"number", "42"},
                    UnreadableCase{"byte_order_mark_twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
                    UnreadableCase{"too_deep", nested(600)},
                    UnreadableCase{"utf16_odd_length", utf16(U"{}", false) + "x"},
                    UnreadableCase{"utf16_lone_surrogate", utf16(U"{\"a\": \"\xD800\"}", true)},
                    UnreadableCase{"utf16_then_utf8_mark", utf16(U"\xFEFF{}", false)},
                    UnreadableCase{"very_deep", std::string(1'000'000, '[')}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SettingsFile, KeepsDeepButBoundedNesting) {
    write_text(file(), nested(500));
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    EXPECT_TRUE(moved_aside().empty());
    EXPECT_EQ(ordered_json::parse(read_text(file()))["deep"], ordered_json::parse(nested(500))["deep"]);
}

TEST_F(SettingsFile, DirectoryInPlaceOfTheFileIsMovedAside) {
    fs::create_directory(file());
    write_text(file() / "inside", "kept");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    auto aside = moved_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0] / "inside"), "kept");
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
}

TEST_F(SettingsFile, RepeatedMovesAsideLoseNothing) {
    std::set<std::string> contents;
    for (const char* content : {"first", "second", "third"}) {
        write_settled(file(), content);
        contents.insert(content);
        ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    }
    std::set<std::string> kept;
    for (const auto& path : moved_aside()) {
        kept.insert(read_text(path));
        EXPECT_TRUE(std::regex_match(path.filename().string(),
                                     std::regex(R"(settings\.json\.unreadable-\d{8}T\d{6}Z(-\d+)?)")))
            << path;
    }
    EXPECT_EQ(kept, contents);
}

// Another writer puts a good file in place between the judgment of an
// unreadable one and its move aside, in place or by a rename: the good file
// is read again and kept, and nothing is moved aside.
TEST_F(SettingsFile, MovesAsideOnlyTheFileJudged) {
    const std::string good = "{\n  \"theme\": \"dark\",\n  \"sync\": {\"recovered_aborts\": 4}\n}";
    for (bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "in place" : "by a rename");
        write_settled(file(), "not json");
        test_hooks::before_move_aside = [&] {
            if (in_place) {
                write_text(file(), good);
            } else {
                ASSERT_TRUE(platform::replace_file(file(), good).has_value());
            }
        };
        ASSERT_TRUE(update_sync_settings([](SyncSettings& record) { ++record.recovered_aborts; }).has_value());
        EXPECT_TRUE(moved_aside().empty());
        EXPECT_EQ(load_sync_settings().recovered_aborts, 5u);
        EXPECT_NE(read_text(file()).find("\"theme\": \"dark\""), std::string::npos);
    }
}

// Another program saving in place (as Node's fs.writeFile and Python's
// open('w') do) caught halfway: the half file is never moved aside. Just
// written, it is left alone and the save fails; written earlier and
// finished during the pause before the second look, it is read again.
TEST_F(SettingsFile, InPlaceSaveCaughtHalfwayIsNotMovedAside) {
    const std::string whole = R"({"theme": "light", "sync": {"recovered_aborts": 2}})";
    const std::string half = whole.substr(0, whole.size() / 2);
    auto count = [](SyncSettings& record) { ++record.recovered_aborts; };

    write_text(file(), half);
    auto saved = update_sync_settings(count);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), std::errc::resource_unavailable_try_again);
    EXPECT_EQ(read_text(file()), half);

    write_settled(file(), half);
    test_hooks::pause_before_second_look = [&] { write_text(file(), whole); };
    ASSERT_TRUE(update_sync_settings(count).has_value());
    EXPECT_TRUE(moved_aside().empty());
    EXPECT_EQ(load_sync_settings().recovered_aborts, 3u);
    EXPECT_NE(read_text(file()).find("\"theme\": \"light\""), std::string::npos);
}

// Another program's save that lands while ours is being flushed (a busy
// disk) or while our writer is stopped is not undone: the change is made
// again to what the file holds then. The tool's file has the same size as
// the one read, so only the bytes tell an in-place save.
TEST_F(SettingsFile, SaveLandingBeforeTheRenameIsKept) {
    const std::string tool_save = R"({"theme": "lite", "sync": {"recovered_aborts": 5}})";
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file yet
        std::function<void(const fs::path&)> save;
    };
    const std::vector<Case> cases{
        {"atomic", R"({"theme": "dark", "sync": {"recovered_aborts": 1}})",
         [&](const fs::path& file) { ASSERT_TRUE(platform::replace_file(file, tool_save).has_value()); }},
        {"in_place", R"({"theme": "dark", "sync": {"recovered_aborts": 1}})",
         [&](const fs::path& file) { write_text(file, tool_save); }},
        {"first_file", std::nullopt, [&](const fs::path& file) { write_text(file, tool_save); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.before) write_text(file(), *c.before);
        test_hooks::before_rename = [&] { c.save(file()); };
        ASSERT_TRUE(update_sync_settings([](SyncSettings& record) { ++record.recovered_aborts; }).has_value());
        EXPECT_EQ(load_sync_settings().recovered_aborts, 6u);
        EXPECT_NE(read_text(file()).find("\"theme\": \"lite\""), std::string::npos);
        EXPECT_TRUE(moved_aside().empty());
    }
}

// A file over 64 MiB is not the tool's settings: it is never read, moved
// aside or replaced.
TEST_F(SettingsFile, FileOverTheBoundIsLeftAlone) {
    constexpr std::uintmax_t size = 64 * 1024 * 1024 + 1;
    write_text(file(), "{}");
    fs::resize_file(file(), size);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    for (const auto& saved : {save_sync_settings(with(SyncState::Enabled)),
                              update_sync_settings([](SyncSettings& record) { ++record.recovered_aborts; })}) {
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), std::errc::file_too_large);
    }
    EXPECT_EQ(fs::file_size(file()), size);
    EXPECT_TRUE(moved_aside().empty());
}

// A reader that keeps the file open (the desktop tool, an indexer, a virus
// scanner) never makes an update fail or lose a count, on Windows too, where
// a rename over an open file fails unless the system has POSIX semantics.
// The reader here holds the file most of the time, yet like any real reader
// lets go of it between reads: one that reopens it at once, on a loaded
// machine, can outlast the writer's two seconds of tries (seen under Wine).
TEST_F(SettingsFile, UpdatesLoseNothingWhileAReaderHoldsTheFile) {
    ASSERT_TRUE(save_sync_settings(SyncSettings{}).has_value());
    std::atomic<bool> done = false;
    std::thread reader([&] {
        while (!done) {
            (void)platform::read_file(file());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    constexpr std::uint32_t updates = 300;
    int failed = 0;
    for (std::uint32_t i = 0; i < updates; ++i) {
        if (!update_sync_settings([](SyncSettings& record) { ++record.consecutive_failures; })) ++failed;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(load_sync_settings().consecutive_failures, updates);
}

// Every document of a public JSON test suite, used as settings.json: loading
// never crashes, and a save keeps the document (when it is an object) or
// moves it aside whole.
TEST_F(SettingsFile, SurvivesTheJsonTestSuite) {
    fs::path corpus = QEV_JSON_CORPUS;
    ASSERT_TRUE(fs::is_directory(corpus)) << "no JSON corpus at " << corpus;
    std::size_t documents = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        ++documents;
        SCOPED_TRACE(entry.path().string());
        std::string content = read_text(entry.path());
        std::string name = entry.path().filename().string();
        write_settled(file(), content);
        (void)load_sync_settings();
        ASSERT_TRUE(save_sync_settings(with(SyncState::Declined)).has_value());
        EXPECT_EQ(load_sync_settings(), with(SyncState::Declined));
        auto aside = moved_aside();
        if (aside.empty()) {
            // Kept: it was a valid JSON object.
            EXPECT_FALSE(name.starts_with("n_"));
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_text(aside[0]), content);
            EXPECT_FALSE(name.starts_with("y_object"));
            fs::remove(aside[0]);
        }
        fs::remove(file());
    }
    EXPECT_GT(documents, 300u);
}

}  // namespace
}  // namespace qev
