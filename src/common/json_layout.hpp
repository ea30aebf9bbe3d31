// Strict reading of settings.json, rendered straight into the written layout.
//
// The file is shared with the rest of the tool and may be large, while a save
// changes only its top-level "sync" member. So the text is checked and
// re-rendered in one pass over its bytes, without building a tree of the
// members that are only written back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qev {

// Deeper documents are refused: whoever reads the file next may recurse once
// per level.
inline constexpr std::size_t max_json_nesting = 512;

struct JsonLayout {
    // The object in the written layout, with the value of its top-level
    // "sync" member left out.
    std::string text;
    // Where in text that value goes; none when the object has no "sync".
    std::optional<std::size_t> sync_at;
    // The text of that value as it stands in the input. A repeated "sync"
    // keeps the first position and gives the last value; other repeated keys
    // are written back as they stand.
    std::string_view sync;
};

// Accepts exactly one JSON object in UTF-8, with only JSON white space around
// it: no byte-order mark, no comments, no trailing text, nesting at most
// max_json_nesting deep. Gives nothing for anything else.
//
// Values are written back as nlohmann's dump(2) writes them: texts with
// their escapes resolved and only the quotation mark, the backslash and
// controls escaped, integers that fit in 64 bits exactly, other numbers
// through double precision.
std::optional<JsonLayout> layout_json_object(std::string_view text);

}  // namespace qev
