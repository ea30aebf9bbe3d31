#include "common/settings_json.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>
#include <vector>

#include "text/text.hpp"

namespace qev {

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

// ---- Reading and rendering the file ---------------------------------------------------

namespace {

// Bytes a string holds as they stand without a further check: printable
// ASCII but the quotation mark and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One character as a string in the layout writes it.
std::string layout_char(char32_t code_point) {
    switch (code_point) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    std::string out;
    if (code_point < 0x20) {
        constexpr std::string_view hex = "0123456789abcdef";
        out = "\\u00";
        out += hex[code_point >> 4];
        out += hex[code_point & 0xF];
    } else {
        text::append_utf8(out, code_point);
    }
    return out;
}

// Reads the text once, front to back. Each piece of it, a token or the white
// space and punctuation between two, is either in the layout already and
// kept as it stands, or written anew. Kept pieces that follow each other are
// copied as one run, so a file that a save wrote is copied in two runs: the
// text before the "sync" value and the text after it.
class Renderer {
public:
    explicit Renderer(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {
        out_.reserve(text.size() + text.size() / 8 + 64);
    }

    std::optional<JsonLayout> document() {
        // A byte-order mark, as Windows PowerShell 5.1 and older Notepad
        // write one, is read as if absent; the layout never has one.
        if (end_ - at_ >= 3 && std::string_view(at_, 3) == "\xEF\xBB\xBF") at_ += 3;
        skip_space();
        if (at_ == end_ || *at_ != '{' || !container(1, '}')) return std::nullopt;
        skip_space();
        if (at_ != end_) return std::nullopt;
        flush();
        return JsonLayout{std::move(out_), sync_at_, std::string(sync_)};
    }

    // The rendering of one string on its own, for a key whose text is in
    // escapes.
    std::optional<std::string> lone_string() {
        if (!string() || at_ != end_) return std::nullopt;
        flush();
        return std::move(out_);
    }

private:
    // What has been rendered up to a point, to go back to it.
    struct Mark {
        std::size_t written;
        const char* run;
        const char* run_end;
    };

    // Recursion is bounded by max_json_nesting.
    bool value(std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return depth < max_json_nesting && container(depth + 1, '}');
            case '[': return depth < max_json_nesting && container(depth + 1, ']');
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // An object or an array whose members stand at the given depth.
    bool container(std::size_t depth, char close) {
        const bool object = close == '}';
        const char* gap = at_++;
        skip_space();
        if (at_ != end_ && *at_ == close) {
            ++at_;
            layout_gap(gap, object ? "{}" : "[]", 0);
            return true;
        }
        layout_gap(gap, object ? "{\n" : "[\n", depth);
        // Where the current member begins, with the separator before it.
        Mark member = mark();
        for (;;) {
            bool sync = false;
            if (object) {
                if (at_ == end_ || *at_ != '"') return false;
                const char* key = at_;
                if (!string()) return false;
                sync = depth == 1 && is_sync(std::string_view(key, static_cast<std::size_t>(at_ - key)));
                gap = at_;
                skip_space();
                if (at_ == end_ || *at_ != ':') return false;
                ++at_;
                skip_space();
                layout_gap(gap, ": ", 0);
            }
            if (sync) {
                if (!sync_value(depth, member)) return false;
            } else if (!value(depth)) {
                return false;
            }
            gap = at_;
            skip_space();
            if (at_ == end_) return false;
            const char next = *at_++;
            if (next == close) {
                layout_gap(gap, "\n", depth - 1, close);
                return true;
            }
            if (next != ',') return false;
            member = mark();
            skip_space();
            layout_gap(gap, ",\n", depth);
        }
    }

    // Checked like any other value but left out of the text: the record is
    // written in its place. A repeated "sync" takes back its whole member.
    bool sync_value(std::size_t depth, const Mark& member) {
        if (sync_at_) {
            back_to(member);
        } else {
            flush();
            sync_at_ = out_.size();
        }
        const char* start = at_;
        quiet_ = true;
        const bool read = value(depth);
        quiet_ = false;
        sync_ = std::string_view(start, static_cast<std::size_t>(at_ - start));
        return read;
    }

    static bool is_sync(std::string_view key) {
        if (key == "\"sync\"") return true;
        if (key.find('\\') == std::string_view::npos) return false;
        return Renderer(key).lone_string() == "\"sync\"";
    }

    bool string() {
        const char* from = at_++;
        for (;;) {
            while (at_ != end_ && plain_bytes[static_cast<unsigned char>(*at_)]) ++at_;
            if (at_ == end_) return false;
            const char c = *at_;
            if (c == '"') {
                keep(from, ++at_);
                return true;
            }
            if (c == '\\') {
                keep(from, at_);
                if (!escape()) return false;
                from = at_;
            } else {
                if (static_cast<unsigned char>(c) < 0x80) return false;  // a control
                std::size_t length = text::utf8_sequence_length(
                    std::string_view(at_, static_cast<std::size_t>(end_ - at_)));
                if (length == 0) return false;
                at_ += length;
            }
        }
    }

    // At a backslash.
    bool escape() {
        const char* from = at_++;
        if (at_ == end_) return false;
        char32_t code_point = 0;
        switch (*at_++) {
            case '"': code_point = '"'; break;
            case '\\': code_point = '\\'; break;
            case '/': code_point = '/'; break;
            case 'b': code_point = '\b'; break;
            case 'f': code_point = '\f'; break;
            case 'n': code_point = '\n'; break;
            case 'r': code_point = '\r'; break;
            case 't': code_point = '\t'; break;
            case 'u': {
                auto unit = hex4(at_);
                if (!unit) return false;
                at_ += 4;
                code_point = *unit;
                if (*unit >= 0xD800 && *unit <= 0xDFFF) {
                    std::optional<char32_t> low;
                    if (*unit <= 0xDBFF && end_ - at_ >= 6 && at_[0] == '\\' && at_[1] == 'u') low = hex4(at_ + 2);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        // Half a pair, as JavaScript and Python write a text
                        // cut inside a character: JSON's grammar allows it, no
                        // UTF-8 can hold it, so it is kept as written.
                        keep(from, at_);
                        return true;
                    }
                    at_ += 6;
                    code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                }
                break;
            }
            default: return false;
        }
        layout_piece(from, layout_char(code_point));
        return true;
    }

    // The four hexadecimal digits at `at`, looked at without taking them.
    std::optional<char32_t> hex4(const char* at) const {
        if (end_ - at < 4) return std::nullopt;
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at++;
            unit <<= 4;
            if (is_digit(c)) unit |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<char32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return unit;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            return false;
        }
        keep(at_, at_ + word.size());
        at_ += word.size();
        return true;
    }

    bool number() {
        const char* start = at_;
        auto digits = [&] {
            const char* first = at_;
            while (at_ != end_ && is_digit(*at_)) ++at_;
            return at_ != first;
        };
        if (*at_ == '-') ++at_;
        if (at_ == end_ || !is_digit(*at_)) return false;
        if (*at_ == '0') ++at_;
        else digits();
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
        }
        // Kept as written: JSON allows numbers of any size and precision,
        // and a value nothing here uses is not worth losing digits over.
        keep(start, at_);
        return true;
    }

    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // ---- Writing ----------------------------------------------------------------

    // The piece of input [from, at_) is written as text.
    void layout_piece(const char* from, std::string_view text) {
        if (std::string_view(from, static_cast<std::size_t>(at_ - from)) == text) {
            keep(from, at_);
        } else {
            write(text);
        }
    }

    // The white space and punctuation [from, at_) between two tokens are
    // written as prefix, two spaces per level of depth, and suffix.
    void layout_gap(const char* from, std::string_view prefix, std::size_t depth, char suffix = 0) {
        const std::string_view gap(from, static_cast<std::size_t>(at_ - from));
        const std::size_t spaces = 2 * depth;
        const std::size_t size = prefix.size() + spaces + (suffix != 0 ? 1 : 0);
        if (gap.size() == size && gap.starts_with(prefix) && (suffix == 0 || gap.back() == suffix) &&
            gap.find_first_not_of(' ', prefix.size()) >= prefix.size() + spaces) {
            keep(from, at_);
        } else if (!quiet_) {
            flush();
            out_ += prefix;
            out_.append(spaces, ' ');
            if (suffix != 0) out_ += suffix;
        }
    }

    void keep(const char* from, const char* to) {
        if (quiet_) return;
        if (from != run_end_) {
            flush();
            run_ = from;
        }
        run_end_ = to;
    }

    void write(std::string_view text) {
        if (quiet_) return;
        flush();
        out_ += text;
    }

    void flush() {
        if (run_ != run_end_) out_.append(run_, run_end_);
        run_ = run_end_;
    }

    Mark mark() const { return {out_.size(), run_, run_end_}; }
    void back_to(const Mark& mark) {
        out_.resize(mark.written);
        run_ = mark.run;
        run_end_ = mark.run_end;
    }

    const char* at_;
    const char* end_;
    std::string out_;
    // Input already in the layout, not yet copied to out_.
    const char* run_ = nullptr;
    const char* run_end_ = nullptr;
    // Inside the "sync" value, which is checked but not rendered.
    bool quiet_ = false;
    std::optional<std::size_t> sync_at_;
    std::string_view sync_;
};

}  // namespace

std::optional<JsonLayout> layout_json_object(std::string_view text) {
    return Renderer(text).document();
}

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

// The record in the text of a "sync" value that has passed the layout's
// checks. nlohmann refuses a number beyond the range of double, and half a
// UTF-16 pair, which the layout keeps: such a value holds no record.
std::optional<SyncSettings> record_from_text(std::string_view sync) {
    ordered_json value;
    DocumentBuilder builder(value);
    if (!ordered_json::sax_parse(sync, &builder, ordered_json::input_format_t::json, true, false)) {
        return std::nullopt;
    }
    auto record = sync_settings_from_json(value);
    if (!record) return std::nullopt;
    return *record;
}

// The end of the value that begins at `at` in text that has passed the
// layout's checks.
std::size_t value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    do {
        const char c = text[at];
        if (c == '"') {
            for (++at; text[at] != '"'; ++at) {
                if (text[at] == '\\') ++at;
            }
            ++at;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++at;
        } else if (c == '}' || c == ']') {
            --depth;
            ++at;
        } else if (depth == 0) {
            at = text.find_first_of(",]} \n\r\t", at);
            if (at == std::string_view::npos) at = text.size();
        } else {
            ++at;
        }
    } while (depth > 0);
    return at;
}

std::size_t after_space(std::string_view text, std::size_t at) {
    at = text.find_first_not_of(" \n\r\t", at);
    return at == std::string_view::npos ? text.size() : at;
}

// A member of the stored "sync" value, its key and value as written.
struct StoredMember {
    std::string key;  // as the layout writes it, in quotation marks
    std::string_view value;
};

// The members of a stored "sync" object in their order, a repeated key in
// its first place with its last value, as the record is read. The elements
// of the array form count as the members they stand for.
std::vector<StoredMember> stored_members(std::string_view sync) {
    std::vector<StoredMember> members;
    if (sync.empty() || (sync[0] != '{' && sync[0] != '[')) return members;
    const bool object = sync[0] == '{';
    std::size_t at = after_space(sync, 1);
    for (std::size_t index = 0; at < sync.size() && sync[at] != '}' && sync[at] != ']'; ++index) {
        std::string key;
        if (object) {
            const std::size_t key_end = value_end(sync, at);
            const std::string_view written = sync.substr(at, key_end - at);
            key = written.find('\\') == std::string_view::npos ? std::string(written)
                                                                 : Renderer(written).lone_string().value_or("");
            at = after_space(sync, after_space(sync, key_end) + 1);
        } else if (index < fields.size()) {
            key = "\"" + std::string(fields[index].key) + "\"";
        }
        const std::size_t end = value_end(sync, at);
        const std::string_view value = sync.substr(at, end - at);
        auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.key == key; });
        if (key.empty()) {
            // An element past the ten of the array form has no member to be.
        } else if (same != members.end()) {
            same->value = value;
        } else {
            members.push_back({std::move(key), value});
        }
        at = after_space(sync, end);
        if (at < sync.size() && sync[at] == ',') at = after_space(sync, at + 1);
    }
    return members;
}

// Fields no change made by this library touches but the state's one move to
// "failing": a stored value of them is written back as it stands when the
// change left it alone, even when another field made the record unreadable,
// so a value from a newer tool survives. Only the record read is compared,
// so a caller that sets such a field still has it written.
bool keeps_stored(const Field& field, const SyncSettings& read, const SyncSettings& settings) {
    if (std::holds_alternative<StateField>(field.member)) return settings.state == read.state;
    constexpr std::array<TextField, 4> never_changed{&SyncSettings::remote_url, &SyncSettings::last_prompted_ts,
                                                     &SyncSettings::remind_after_ts, &SyncSettings::acked_ts};
    const auto* text = std::get_if<TextField>(&field.member);
    return text && std::find(never_changed.begin(), never_changed.end(), *text) != never_changed.end() &&
           settings.**text == read.**text;
}

// The "sync" value as compact JSON text: the ten fields in their order, then
// the stored members the record does not know.
std::string sync_text(const SettingsText* stored, const SyncSettings& settings) {
    // Every text here is valid UTF-8 unless a caller put something else into
    // the record; replacing beats throwing from bookkeeping.
    const ordered_json written = sync_settings_to_json(settings);
    const std::vector<StoredMember> members =
        stored && stored->layout.sync_at ? stored_members(stored->layout.sync) : std::vector<StoredMember>{};
    auto stored_value = [&](std::string_view key) -> const StoredMember* {
        for (const auto& member : members) {
            if (member.key.size() == key.size() + 2 && member.key.compare(1, key.size(), key) == 0) return &member;
        }
        return nullptr;
    };
    std::string text = "{";
    for (const auto& field : fields) {
        if (text.size() > 1) text += ',';
        text.append("\"").append(field.key).append("\":");
        const StoredMember* member = stored_value(field.key);
        if (member && !stored->record_readable && keeps_stored(field, stored->record, settings)) {
            text += member->value;
        } else {
            text += written[std::string(field.key)].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        }
    }
    for (const auto& member : members) {
        const std::string_view name = std::string_view(member.key).substr(1, member.key.size() - 2);
        const bool known = std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.key == name; });
        if (!known) text.append(",").append(member.key).append(":").append(member.value);
    }
    text += '}';
    return text;
}

// The "sync" value as the member of the top-level object writes it.
std::string sync_member(const SettingsText* stored, const SyncSettings& settings) {
    // Laid out as the value of a member of a top-level object, which is
    // where it goes; a key other than "sync" keeps it in the text.
    constexpr std::string_view before = "{\n  \"v\": ";
    constexpr std::string_view after = "\n}";
    // The stored members passed the layout's checks where they stood, at
    // the same depth, so the text always passes them.
    const auto laid_out = layout_json_object("{\"v\":" + sync_text(stored, settings) + "}").value();
    const std::string& text = laid_out.text;
    return text.substr(before.size(), text.size() - before.size() - after.size());
}

}  // namespace

std::optional<SettingsText> read_settings_text(std::string_view bytes) {
    // A UTF-16 byte-order mark, as Windows PowerShell 5.1 writes one: the
    // text is read as its UTF-8, and written back in UTF-8.
    std::optional<std::string> decoded;
    if (bytes.size() >= 2 && (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))) {
        decoded = text::utf16_to_utf8(bytes.substr(2), bytes[0] == '\xFE');
        if (!decoded || decoded->starts_with("\xEF\xBB\xBF")) return std::nullopt;
        bytes = *decoded;
    }
    auto layout = layout_json_object(bytes);
    if (!layout) return std::nullopt;
    std::optional<SyncSettings> record =
        layout->sync_at ? record_from_text(layout->sync) : std::optional<SyncSettings>(SyncSettings{});
    return SettingsText{std::move(*layout), record.value_or(SyncSettings{}), record.has_value()};
}

std::string render_settings_text(const SettingsText* stored, const SyncSettings& settings) {
    const std::string member = sync_member(stored, settings);
    const JsonLayout* layout = stored ? &stored->layout : nullptr;
    if (layout && layout->sync_at) {
        const std::string& text = layout->text;
        std::string out;
        out.reserve(text.size() + member.size());
        out.append(text, 0, *layout->sync_at).append(member).append(text, *layout->sync_at);
        return out;
    }
    if (layout && layout->text != "{}") {
        // "sync" goes after the last member, before the closing "\n}".
        return layout->text.substr(0, layout->text.size() - 2) + ",\n  \"sync\": " + member + "\n}";
    }
    return "{\n  \"sync\": " + member + "\n}";
}

}  // namespace qev
