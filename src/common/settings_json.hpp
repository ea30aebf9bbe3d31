// The JSON of settings.json: the sync record's JSON form, the strict reading
// of the file, and its rendering in the written layout.
//
// The file is shared with the rest of the tool and may be large, while a save
// changes only its top-level "sync" member. So the text is checked and
// re-rendered in one pass over its bytes, without building a tree of the
// members that are only written back; only the "sync" value becomes a tree.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <qev_sync/settings.hpp>

namespace qev {

// ---- The record's JSON form -------------------------------------------------------

nlohmann::ordered_json sync_settings_to_json(const SyncSettings& settings);
// The error text is for diagnosis only.
std::expected<SyncSettings, std::string> sync_settings_from_json(const nlohmann::ordered_json& value);

// ---- The file --------------------------------------------------------------------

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
    std::string sync;
};

// Accepts exactly one JSON object in UTF-8, with only JSON white space around
// it: no comments, no trailing text, nesting at most max_json_nesting deep.
// Gives nothing for anything else.
//
// Values are written back as nlohmann's dump(2) writes them: texts with
// their escapes resolved and only the quotation mark, the backslash and
// controls escaped. Two kinds of token are the exception and are kept
// exactly as written, since nothing here needs their value and any rewriting
// loses data: numbers, whatever their size and precision, and a \u escape of
// half a UTF-16 surrogate pair without its other half, which JavaScript and
// Python write for a text cut inside a character and no UTF-8 can hold.
std::optional<JsonLayout> layout_json_object(std::string_view text);

// The file's content read strictly: the layout, when it is a JSON object,
// with the record found in its "sync" value. A byte-order mark before it is
// ignored, as RFC 8259 allows, and never written back; a UTF-16 one (either
// order, as Windows PowerShell 5.1 writes) makes the rest read as UTF-16,
// which must then be valid, and the file is written back in UTF-8.
struct SettingsText {
    JsonLayout layout;
    // The default when there is no "sync" or it does not hold a record.
    SyncSettings record;
    // False when there is a "sync" that does not hold a record.
    bool record_readable = true;
};
std::optional<SettingsText> read_settings_text(std::string_view bytes);

// The file's new content: the stored text (none for a fresh file) with the
// record as its "sync" member, in the place of the old one or else last.
//
// The ten fields are written in their order, then any other members of the
// stored "sync" object, as they stand. When the stored record could not be
// read, the fields no change of this library touches (remote_url,
// last_prompted_ts, remind_after_ts, acked_ts, and state unless it is
// changed) are written back as stored as long as `settings` leaves them as
// they were read, so a value a newer tool wrote is not lost to one that
// another field made unreadable.
std::string render_settings_text(const SettingsText* stored, const SyncSettings& settings);

}  // namespace qev
