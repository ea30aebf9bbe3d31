/*
 * Checks two things: the turning of a SyncSettings record into JSON and back, and the layout of
 * any JSON object text, indented by two spaces with its top-level "sync" value taken out. The
 * record tests parse a short text with nlohmann and pass the value to sync_settings_from_json. The
 * layout tests pass raw text to layout_json_object, then put "null" where the value was through
 * reference::with_sync, so one expected string checks both the text and the place. Tables of named
 * cases drive most tests; the last one compares the layout with nlohmann over a whole corpus. The
 * tests share no mutable state, so they can run in any order.
 */
#include "common/settings_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json_reference.hpp"
#include "support.hpp"
#include "sync_records.hpp"

namespace qev {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::full_record;
using test::read_text;
using test::with;

// ---- The record's JSON form -----------------------------------------------------------


struct ReadCase {
    // Becomes the last part of the test's name, so it must be unique in its table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Must be well-formed JSON: parse throws on anything else, and the test would then fail before
    // the reading rules are reached.
    const char* json;
    std::optional<SyncSettings> expected;  // nullopt: an error
    // GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
    // not the bytes of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }
};

class SyncSettingsReading : public testing::TestWithParam<ReadCase> {};

TEST_P(SyncSettingsReading, FollowsTheReadingRules) {
    const ReadCase& c = GetParam();
    auto read = sync_settings_from_json(ordered_json::parse(c.json));
    if (c.expected) {
        // Stops here on an unexpected error, since the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, *c.expected);
    } else {
        // Only the refusal is checked, so the wording of an error can change without touching the
        // table.
        EXPECT_FALSE(read.has_value());
    }
}

// A default record but for remote_url. An absent URL and an empty one are different records:
// remote(std::nullopt) equals the default, remote("") does not.
SyncSettings remote(std::optional<std::string> url) {
    SyncSettings settings;
    settings.remote_url = std::move(url);
    return settings;
}

// A default record but for recovered_aborts, the counter that the calls of with() in the table
// below do not set.
SyncSettings aborts(std::uint32_t count) {
    SyncSettings settings;
    settings.recovered_aborts = count;
    return settings;
}

// Missing keys keep their defaults, but one bad value refuses the whole record. Counters are
// 32-bit: 4294967295 is read and 4294967296 refused. nlohmann holds 2.0, 1e2 and
// 100000000000000000000 as doubles, and these are refused even where the value is whole. In the
// array form the place stands for the key: in ["failing", null, null, null, null, 3] the 3 is
// sixth and so is consecutive_failures. An array may stop early, but an eleventh element is
// refused, while an unknown key in an object is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncSettingsReading,
    testing::Values(
        ReadCase{"empty_object", "{}", SyncSettings{}},
        ReadCase{"empty_array", "[]", SyncSettings{}},
        ReadCase{"state_only", R"({"state": "enabled"})", with(SyncState::Enabled)},
        ReadCase{"every_state_text", R"({"state": "remind-later"})", with(SyncState::RemindLater)},
        ReadCase{"state_capitalised", R"({"state": "Enabled"})", std::nullopt},
        ReadCase{"state_null", R"({"state": null})", std::nullopt},
        ReadCase{"state_number", R"({"state": 1})", std::nullopt},
        ReadCase{"state_entry_object", R"({"state": {"declined": null}})", with(SyncState::Declined)},
        ReadCase{"state_entry_value_not_null", R"({"state": {"declined": 1}})", std::nullopt},
        ReadCase{"state_entry_unknown_key", R"({"state": {"Declined": null}})", std::nullopt},
        ReadCase{"state_empty_object", R"({"state": {}})", std::nullopt},
        ReadCase{"state_two_entries", R"({"state": {"unset": null, "failing": null}})", std::nullopt},
        ReadCase{"remote_null", R"({"remote_url": null})", remote(std::nullopt)},
        ReadCase{"remote_empty_text", R"({"remote_url": ""})", remote("")},
        ReadCase{"remote_number", R"({"remote_url": 5})", std::nullopt},
        ReadCase{"remote_bool", R"({"remote_url": true})", std::nullopt},
        ReadCase{"counter_null", R"({"consecutive_failures": null})", std::nullopt},
        ReadCase{"counter_negative", R"({"consecutive_failures": -1})", std::nullopt},
        ReadCase{"counter_too_big", R"({"consecutive_failures": 4294967296})", std::nullopt},
        ReadCase{"counter_far_too_big", R"({"consecutive_failures": 100000000000000000000})",
                 std::nullopt},
        ReadCase{"counter_fraction", R"({"consecutive_failures": 2.0})", std::nullopt},
        ReadCase{"counter_exponent", R"({"consecutive_failures": 1e2})", std::nullopt},
        ReadCase{"counter_text", R"({"consecutive_failures": "3"})", std::nullopt},
        ReadCase{"counter_max", R"({"consecutive_failures": 4294967295})",
                 with(SyncState::Unset, 4294967295u)},
        ReadCase{"counter_zero", R"({"recovered_aborts": 0})", aborts(0)},
        ReadCase{"extra_keys_skipped", R"({"state": "failing", "x": {"deep": [1, {"y": null}]}, "z": 1.5})",
                 with(SyncState::Failing)},
        ReadCase{"keys_compared_by_case", R"({"State": 7})", SyncSettings{}},
        ReadCase{"one_bad_field_spoils_all", R"({"state": "enabled", "recovered_aborts": -3})",
                 std::nullopt},
        ReadCase{"array_form", R"(["failing", null, null, null, null, 3])",
                 with(SyncState::Failing, 3)},
        ReadCase{"array_ten", R"(["unset", null, null, null, null, 0, 0, null, null, null])",
                 SyncSettings{}},
        ReadCase{"array_eleven", R"(["unset", null, null, null, null, 0, 0, null, null, null, null])",
                 std::nullopt},
        ReadCase{"array_bad_element", R"(["unset", 5])", std::nullopt},
        ReadCase{"bare_string", R"("unset")", std::nullopt},
        ReadCase{"null", "null", std::nullopt},
        ReadCase{"number", "3", std::nullopt},
        ReadCase{"boolean", "false", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });


TEST(SyncSettingsJson, WritesTenKeysInDeclarationOrder) {
    std::vector<std::string> keys;
    // Kept in a variable because items() refers to the value it is called on; a temporary could be
    // gone before the loop runs.
    ordered_json written = sync_settings_to_json(SyncSettings{});
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    // The comparison covers order as well as names. The order is also what the array form relies
    // on, so moving a field here changes the meaning of each array element from that place on.
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "remote_url", "last_prompted_ts",
                                              "remind_after_ts", "acked_ts", "consecutive_failures",
                                              "recovered_aborts", "last_failure_ts",
                                              "last_failure_reason", "next_retry_after_ts"}));
}

TEST(SyncSettingsJson, RoundTripsEveryRecord) {
    // The default record has its optional fields empty, so this also covers fields written as null
    // and read back as absent.
    for (const SyncSettings& settings : {SyncSettings{}, full_record(), with(SyncState::Failing, 7)}) {
        auto read = sync_settings_from_json(sync_settings_to_json(settings));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, settings);
    }
}

// The layout of a text, with "null" where the "sync" value goes.
std::optional<std::string> layout(std::string_view text) {
    auto laid_out = layout_json_object(text);
    // A refusal becomes nullopt, so a table can state it as the expected value and a plain
    // comparison of optionals tells refused from laid out.
    if (!laid_out) return std::nullopt;
    // A text without a top-level "sync" comes back with nothing filled in: {"a": 1} gives no null
    // at all.
    return reference::with_sync(*laid_out, "null");
}

// One input text and the whole text expected from layout(), with a refusal as an empty optional.
struct LayoutCase {
    const char* name;
    std::string input;
    std::optional<std::string> expected;  // none: refused
    friend void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }
};

class JsonLayoutCases : public testing::TestWithParam<LayoutCase> {};

TEST_P(JsonLayoutCases, RendersTheLayout) { EXPECT_EQ(layout(GetParam().input), GetParam().expected); }

// Shows the rules of the layout in one text: two spaces for each level, one member or element on a
// line, a colon and one space after a key, and an empty container closed at once. The "sync" value
// is null here because layout() puts null there whatever the input held, as the 7 in the
// "minified" case shows.
const std::string in_layout = "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"sync\": null,\n  \"b\": {}\n}";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLayoutCases,
    testing::Values(
        // Text in the layout comes back as it stands; each case below changes
        // one piece of it, which alone is written anew.
        LayoutCase{"in_layout", in_layout, in_layout},
        LayoutCase{"one_gap_off", "{\n  \"a\": [\n    1,\n   \"x\"\n  ],\n  \"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"tab_in_a_gap", "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n\t\"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"key_gap_off", "{\n  \"a\" : [\n    1,\n    \"x\"\n  ],\n  \"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"empty_object_spread", "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"sync\": null,\n  \"b\": { }\n}", in_layout},
        LayoutCase{"escape_in_a_key", "{\n  \"\\u0061\": [\n    1,\n    \"x\"\n  ],\n  \"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"escape_in_a_value", "{\n  \"a\": [\n    1,\n    \"\\u0078\"\n  ],\n  \"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"closing_gap_off", "{\n  \"a\": [\n    1,\n    \"x\"],\n  \"sync\": null,\n  \"b\": {}\n}", in_layout},
        LayoutCase{"minified", R"({"a":[1,"x"],"sync":7,"b":{}})", in_layout},
        LayoutCase{"space_around", " \r\n\t" + in_layout + "\n", in_layout},

        // Texts: escapes resolved, then only the quotation mark, the
        // backslash and the controls escaped again, in lower case.
        LayoutCase{"escapes", R"({"s": "\"\\\/\b\f\n\r\t\u0000\u001F\u007F\u00e9\u20AC\uD83D\uDE00\u0022"})",
                   "{\n  \"s\": \"\\\"\\\\/\\b\\f\\n\\r\\t\\u0000\\u001f\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\\\"\"\n}"},
        LayoutCase{"escapes_in_layout_kept", "{\n  \"s\": \"\\\"\\\\\\b\\u0001\\u001f\"\n}",
                   "{\n  \"s\": \"\\\"\\\\\\b\\u0001\\u001f\"\n}"},
        LayoutCase{"utf8_as_it_stands", "{\"\xC3\xA9\": \"\xF4\x8F\xBF\xBF\"}", "{\n  \"\xC3\xA9\": \"\xF4\x8F\xBF\xBF\"\n}"},

        // Half a surrogate pair, as JavaScript and Python write a text cut
        // inside a character: the escape as written, the rest as any text;
        // a whole pair is one character.
        LayoutCase{"lone_high_surrogate", R"({"s": "\uD83D"})", "{\n  \"s\": \"\\uD83D\"\n}"},
        LayoutCase{"lone_low_surrogate_lower_case", R"({"s": "\ude00"})", "{\n  \"s\": \"\\ude00\"\n}"},
        LayoutCase{"high_surrogate_then_text", R"({"s": "\uD83Dx\uDE00\u0041"})",
                   "{\n  \"s\": \"\\uD83Dx\\uDE00A\"\n}"},
        LayoutCase{"high_surrogate_then_escape", R"({"s": "\ud83d\n\ud83d\u0041"})",
                   "{\n  \"s\": \"\\ud83d\\n\\ud83dA\"\n}"},
        LayoutCase{"two_high_surrogates_then_low", R"({"s": "\ud83d\ud83d\ude00"})",
                   "{\n  \"s\": \"\\ud83d\xF0\x9F\x98\x80\"\n}"},
        LayoutCase{"lone_surrogate_in_a_key", R"({"\udc00": [], "\ud83d\ude00": 1})",
                   "{\n  \"\\udc00\": [],\n  \"\xF0\x9F\x98\x80\": 1\n}"},
        LayoutCase{"surrogate_escape_cut_short", R"({"s": "\uD83D\uDE0"})", std::nullopt},

        // Numbers: every token as written, whatever its size or precision.
        LayoutCase{"numbers_as_written",
                   R"({"n": [0, -0, 18446744073709551616, 123456789012345678901234567890, 1E2, 1.0e+00, -0.0, 1e-400, 1e400, -1E-7]})",
                   "{\n  \"n\": [\n    0,\n    -0,\n    18446744073709551616,\n    123456789012345678901234567890,\n"
                   "    1E2,\n    1.0e+00,\n    -0.0,\n    1e-400,\n    1e400,\n    -1E-7\n  ]\n}"},

        // A byte-order mark is read as if absent and never written.
        LayoutCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\": 1}", "{\n  \"a\": 1\n}"},
        LayoutCase{"byte_order_mark_after_space", " \xEF\xBB\xBF{}", std::nullopt},

        // Refused.
        LayoutCase{"leading_zero", R"({"n": 01})", std::nullopt},
        LayoutCase{"bare_fraction", R"({"n": .5})", std::nullopt},
        LayoutCase{"empty_fraction", R"({"n": 1.})", std::nullopt},
        LayoutCase{"empty_exponent", R"({"n": 1e+})", std::nullopt},
        LayoutCase{"plus_sign", R"({"n": +1})", std::nullopt},
        LayoutCase{"lone_minus", R"({"n": -})", std::nullopt},
        LayoutCase{"short_unicode_escape", R"({"s": "\u12"})", std::nullopt},
        LayoutCase{"raw_control_in_text", "{\"s\": \"a\tb\"}", std::nullopt},
        LayoutCase{"raw_nul_in_text", std::string("{\"s\": \"\0\"}", 9), std::nullopt},
        LayoutCase{"overlong_utf8", "{\"s\": \"\xC0\x80\"}", std::nullopt},
        LayoutCase{"utf8_surrogate", "{\"s\": \"\xED\xA0\x80\"}", std::nullopt},
        LayoutCase{"utf8_beyond_unicode", "{\"s\": \"\xF4\x90\x80\x80\"}", std::nullopt},
        LayoutCase{"truncated_utf8", "{\"s\": \"\xE2\x82\"}", std::nullopt},
        LayoutCase{"unterminated_text", "{\"s\": \"abc", std::nullopt},
        LayoutCase{"key_not_a_text", "{1: 2}", std::nullopt},
        LayoutCase{"trailing_comma", "{\"a\": [1,],}", std::nullopt},
        LayoutCase{"missing_colon", "{\"a\" 1}", std::nullopt},
        LayoutCase{"literal_cut_short", "{\"a\": tru}", std::nullopt},
        LayoutCase{"not_an_object", "[]", std::nullopt},
        LayoutCase{"nothing", " ", std::nullopt},
        LayoutCase{"trailing_text", "{} {}", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// An input that is always accepted, with the two parts it must be split into: the raw "sync" value
// and the text around it.
struct SyncCase {
    const char* name;
    std::string input;
    std::optional<std::string> sync;  // the value's text; none: no "sync"
    std::string text;                 // the layout with "null" for that value
    friend void PrintTo(const SyncCase& c, std::ostream* out) { *out << c.name; }
};

class JsonLayoutSync : public testing::TestWithParam<SyncCase> {};

TEST_P(JsonLayoutSync, FindsTheTopLevelSyncValue) {
    auto laid_out = layout_json_object(GetParam().input);
    // The checks below dereference the result, so a refusal has to end the test here.
    ASSERT_TRUE(laid_out.has_value());
    // Presence is compared on its own, because the value is compared only when one is expected;
    // without this line a "sync" found where none should be would pass that step.
    EXPECT_EQ(laid_out->sync_at.has_value(), GetParam().sync.has_value());
    if (GetParam().sync) {
        // Compared as text, not as JSON: the value must keep its own spacing and spelling, unlike
        // the text around it.
        EXPECT_EQ(laid_out->sync, *GetParam().sync);
    }
    // Filling the gap shows that the recorded place is right, which the value alone cannot show.
    EXPECT_EQ(reference::with_sync(*laid_out, "null"), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonLayoutSync,
    testing::Values(
        SyncCase{"none", R"({"a": 1})", std::nullopt, "{\n  \"a\": 1\n}"},
        SyncCase{"only_nested", R"({"a": {"sync": 1}})", std::nullopt, "{\n  \"a\": {\n    \"sync\": 1\n  }\n}"},
        SyncCase{"raw_text_as_it_stands", R"({"sync" : [ 1 , {"x":2} ] })", R"([ 1 , {"x":2} ])", "{\n  \"sync\": null\n}"},
        SyncCase{"key_in_escapes", R"({"a": 1, "\u0073ync": 2})", "2", "{\n  \"a\": 1,\n  \"sync\": null\n}"},
        SyncCase{"key_in_escapes_not_sync", R"({"\u0073yncs": 2})", std::nullopt, "{\n  \"syncs\": 2\n}"},
        SyncCase{"repeated_last_value_first_place", R"({"sync": 1, "a": 2, "sync": 3, "b": 4})", "3",
                 "{\n  \"sync\": null,\n  \"a\": 2,\n  \"b\": 4\n}"},
        SyncCase{"repeated_last_member", "{\n  \"sync\": 1,\n  \"a\": 2,\n  \"sync\": 3\n}", "3",
                 "{\n  \"sync\": null,\n  \"a\": 2\n}"},
        SyncCase{"repeated_right_after", R"({"a": 0, "sync": 1, "sync": 2})", "2",
                 "{\n  \"a\": 0,\n  \"sync\": null\n}"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(JsonLayout, NestingIsBoundedAtTheLimit) {
    // Builds an object around depth - 1 arrays, so nested(3) is {"a": [[]]}. The depth must be at
    // least 1, as the unsigned subtraction would wrap at 0.
    auto nested = [](std::size_t depth) {
        // The top object is the first level.
        return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    EXPECT_TRUE(layout_json_object(nested(max_json_nesting)).has_value());
    // One level more than the accepted text above, so the pair pins the limit exactly and catches
    // a count that is off by one.
    EXPECT_FALSE(layout_json_object(nested(max_json_nesting + 1)).has_value());
    EXPECT_FALSE(layout_json_object(std::string(1'000'000, '{')).has_value());
}

// Every document of a public JSON test suite, as it stands and as the value
// of "sync" and of another member: accepted exactly when nlohmann accepts it
// as an object within the limits (with number tokens read as written), laid
// out as nlohmann's dump(2) writes it but for the numbers, which are kept
// exactly, with the same values, and the layout is its own fixed point.
TEST(JsonLayout, AgreesWithNlohmannOnTheJsonTestSuite) {
    fs::path corpus = QEV_JSON_CORPUS;
    // Without the directory the iterator below would throw; this names the path that was looked
    // for instead.
    ASSERT_TRUE(fs::is_directory(corpus)) << "no JSON corpus at " << corpus;
    std::size_t accepted = 0;
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
        const std::string document = read_text(entry.path());
        // The wrapped form also reaches documents that are no object. [1] is refused by itself,
        // yet as {"sync":[1],"v": [1]} it is tested both as the value taken out and as one laid
        // out in place.
        for (const std::string& text : {document, "{\"sync\":" + document + ",\"v\": " + document + "}"}) {
            SCOPED_TRACE(entry.path().string() + ": " + text);
            const reference::Reading expected = reference::read(text);
            const auto laid_out = layout_json_object(text);
            // Fatal, because everything below dereferences both results. A text that both sides
            // refuse is in agreement and needs no further check.
            ASSERT_EQ(laid_out.has_value(), expected.object.has_value());
            if (!laid_out) continue;
            ++accepted;
            // A copy, since its "sync" is set to null below to match the filled layout.
            ordered_json value = *expected.object;
            if (value.contains("sync")) {
                // Compared by value here, since the raw text keeps the document's own spacing and
                // a parsed value has none.
                EXPECT_EQ(reference::parse(laid_out->sync), value["sync"]);
                value["sync"] = nullptr;
            }
            const std::string filled = reference::with_sync(*laid_out, "null");
            EXPECT_EQ(reference::parse(filled), value);
            // nlohmann's object holds one member for a key, while the layout writes repeated
            // members back, so the two texts can differ without an error in either.
            if (!expected.repeated_keys) {
                // dump would spell a parsed double its own way, 1E2 as 100.0, so the number tokens
                // are turned into texts before the two are compared.
                EXPECT_EQ(reference::kept_tokens_as_texts(filled), value.dump(2));
            }
            // Laying out the result again must change nothing. Only the text and the place are
            // compared: the second "sync" value is the null just filled in, whatever the first one
            // was.
            auto again = layout_json_object(filled);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->text, laid_out->text);
            EXPECT_EQ(again->sync_at, laid_out->sync_at);
        }
    }
    // Guards against an empty pass: with no files found, or with both sides refusing everything,
    // the loop would check nothing of the layout. It counts texts, so one document can add two.
    EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace qev
