// What nlohmann, the library the rest of the tool reads settings.json with,
// makes of a text: the yardstick for layout_json_object in the unit tests and
// the fuzz targets alike.
//
// The layout keeps every number token as written, which nlohmann does not:
// it reads each into a double or a 64-bit integer and refuses one beyond
// double's range. It also keeps a \u escape of half a surrogate pair as
// written, which nlohmann refuses. So the yardstick first turns each number
// token into a text that holds the token, and each such escape into the
// plain text of the escape, and compares what nlohmann makes of that.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/settings_json.hpp"

namespace qev::reference {

struct Reading {
    // The object, when the text is one the layout must accept.
    std::optional<nlohmann::ordered_json> object;
    // Whether some object in it repeats a key. nlohmann keeps one member per
    // key, so its dump(2) is the exact layout only when none does.
    bool repeated_keys = false;
};

// JSON's grammar for a number.
inline bool is_number_token(std::string_view token) {
    std::size_t at = 0;
    auto digits = [&] {
        const std::size_t first = at;
        while (at < token.size() && token[at] >= '0' && token[at] <= '9') ++at;
        return at > first;
    };
    if (at < token.size() && token[at] == '-') ++at;
    if (at < token.size() && token[at] == '0') ++at;
    else if (at == token.size() || token[at] < '1' || token[at] > '9' || !digits()) return false;
    if (at < token.size() && token[at] == '.' && (++at, !digits())) return false;
    if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
        ++at;
        if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == token.size();
}

// The length of the \u escape of a surrogate at the start of text: 6 for
// half a pair, 12 for a whole pair, 0 for anything else.
inline std::size_t surrogate_escape(std::string_view text) {
    auto unit = [&](std::size_t at) -> long {
        if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
        const std::string digits(text.substr(at + 2, 4));
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
        return std::stol(digits, nullptr, 16);
    };
    const long first = unit(0);
    if (first < 0xD800 || first > 0xDFFF) return 0;
    const long second = first <= 0xDBFF ? unit(6) : -1;
    return second >= 0xDC00 && second <= 0xDFFF ? 12 : 6;
}

// The text with each number token outside texts written as the text
// "\u0000#<token>", a mark none of the tests' own texts begins with, and
// with the backslash of each escape of half a surrogate pair doubled.
// Anything that is not a number token stays as it stands, so nlohmann
// refuses the same malformed input as before.
inline std::string kept_tokens_as_texts(std::string_view text) {
    constexpr std::string_view number_bytes = "+-.eE0123456789";
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    bool in_text = false;
    // Open containers, and the last byte outside texts and white space: a
    // number where a key belongs stays as it stands, to be refused.
    std::string open;
    char last = 0;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const bool at_key = !open.empty() && open.back() == '{' && (last == '{' || last == ',');
        if (!in_text && c != ' ' && c != '\n' && c != '\r' && c != '\t') last = c;
        if (in_text && c == '\\' && surrogate_escape(text.substr(i)) == 12) {
            out.append(text.substr(i, 12));
            i += 12;
        } else if (in_text && c == '\\' && surrogate_escape(text.substr(i)) == 6) {
            out += "\\\\";
            ++i;
        } else if (in_text) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            else if (c == '"') in_text = false;
            ++i;
        } else if (!at_key && (c == '-' || (c >= '0' && c <= '9'))) {
            std::size_t end = text.find_first_not_of(number_bytes, i);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view token = text.substr(i, end - i);
            if (is_number_token(token)) {
                out.append("\"\\u0000#").append(token).append("\"");
            } else {
                out.append(token);
            }
            i = end;
        } else {
            in_text = c == '"';
            if (c == '{' || c == '[') open += c;
            if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
            out += c;
            ++i;
        }
    }
    return out;
}

inline nlohmann::ordered_json parse(std::string_view text) {
    return nlohmann::ordered_json::parse(kept_tokens_as_texts(text));
}

inline std::size_t depth(const nlohmann::ordered_json& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const auto& element : value) deepest = std::max(deepest, depth(element));
    return deepest + 1;
}

// nlohmann's strict parse (which skips a byte-order mark, as the layout
// does), with the rules it does not enforce itself: no NUL byte, an object at
// the top, and the nesting limit.
inline Reading read(std::string_view text) {
    Reading reading;
    if (text.find('\0') != std::string_view::npos) return reading;
    using Event = nlohmann::ordered_json::parse_event_t;
    std::vector<std::set<std::string>> keys;
    auto value = nlohmann::ordered_json::parse(
        kept_tokens_as_texts(text),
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
