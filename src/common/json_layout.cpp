#include "common/json_layout.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <nlohmann/json.hpp>

#include "text/text.hpp"

namespace qev {

namespace {

using nlohmann::ordered_json;

// Bytes a string holds as they stand without a further check: printable
// ASCII but the quotation mark and the backslash.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An integer token keeps its text when it fits in 64 bits, which for a token
// of JSON's grammar is its decimal rendering; only "-0" reads as 0.
bool fits_64_bits(std::string_view digits) {
    const char* end = digits.data() + digits.size();
    if (digits.starts_with('-')) {
        std::int64_t value = 0;
        return std::from_chars(digits.data(), end, value).ec == std::errc{};
    }
    std::uint64_t value = 0;
    return std::from_chars(digits.data(), end, value).ec == std::errc{};
}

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
        skip_space();
        if (at_ == end_ || *at_ != '{' || !container(1, '}')) return std::nullopt;
        skip_space();
        if (at_ != end_) return std::nullopt;
        flush();
        return JsonLayout{std::move(out_), sync_at_, sync_};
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

    // At a backslash. A \u escape of a UTF-16 surrogate must be the high half
    // of a pair whose low half follows at once.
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
                auto unit = hex4();
                if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
                code_point = *unit;
                if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                    at_ += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                    code_point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
                }
                break;
            }
            default: return false;
        }
        layout_piece(from, layout_char(code_point));
        return true;
    }

    std::optional<char32_t> hex4() {
        if (end_ - at_ < 4) return std::nullopt;
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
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
        bool integer = true;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            integer = false;
            if (!digits()) return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            integer = false;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
        }
        const std::string_view token(start, static_cast<std::size_t>(at_ - start));
        if (integer && fits_64_bits(token)) {
            layout_piece(start, token == "-0" ? "0" : token);
            return true;
        }
        return write_double(start, token);
    }

    // nlohmann's shortest round-trip form, as any other writer of the file
    // would render it. This is the routine its dump() runs for a finite
    // double, called directly: through dump() each number cost a serializer,
    // a locale query and a string of its own.
    bool write_double(const char* start, std::string_view token) {
        double value = 0;
        if (std::from_chars(token.data(), token.data() + token.size(), value).ec == std::errc{}) {
            std::array<char, 64> buffer;
            char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
            layout_piece(start, std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
            return true;
        }
        // Beyond the range of double. nlohmann reads a number too small as
        // zero and refuses one too large, so the file means the same to
        // every reader that uses it.
        auto parsed = ordered_json::parse(token, nullptr, false);
        if (parsed.is_discarded()) return false;
        layout_piece(start, parsed.dump());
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

}  // namespace qev
