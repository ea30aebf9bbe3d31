// What nlohmann, the library the rest of the tool reads settings.json with,
// makes of a text: the yardstick for layout_json_object in the unit tests and
// the fuzz target alike.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_layout.hpp"

namespace qev::reference {

struct Reading {
    // The object, when the text is one the layout must accept.
    std::optional<nlohmann::ordered_json> object;
    // Whether some object in it repeats a key. nlohmann keeps one member per
    // key, so its dump(2) is the exact layout only when none does.
    bool repeated_keys = false;
};

inline std::size_t depth(const nlohmann::ordered_json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
    return deepest + 1;
}

// nlohmann's strict parse, with the rules it does not enforce itself: no
// byte-order mark (it skips one), no NUL byte, an object at the top, and the
// nesting limit.
inline Reading read(std::string_view text) {
    Reading reading;
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return reading;
    using Event = nlohmann::ordered_json::parse_event_t;
    std::vector<std::set<std::string>> keys;
    auto value = nlohmann::ordered_json::parse(
        text,
        [&](int, Event event, nlohmann::ordered_json& parsed) {
            if (event == Event::object_start) keys.emplace_back();
            if (event == Event::object_end) keys.pop_back();
            if (event == Event::key && !keys.back().insert(parsed.get<std::string>()).second) {
                reading.repeated_keys = true;
            }
            return true;
        },
        false);
    if (value.is_object() && depth(value) <= max_json_nesting) reading.object = std::move(value);
    return reading;
}

// The layout with the given text in place of the "sync" value.
inline std::string with_sync(const JsonLayout& layout, std::string_view value) {
    std::string text = layout.text;
    if (layout.sync_at) text.insert(*layout.sync_at, value);
    return text;
}

}  // namespace qev::reference
