/*
 * Decodes, encodes, trims and escapes UTF-8 text on top of one decoder, decode_utf8_step. The
 * validity check, the lossy decoder, trim and quote walk their input with it and advance by the
 * length it returns, which is at least 1 even for ill-formed input, so the walks end. printable
 * chains them: it makes the bytes valid, quotes them, and compares the result with a minimally
 * escaped copy to choose which form to return. Nothing here keeps state between calls.
 */
#include "text/text.hpp"

#include <cstdint>

#include "text/unicode_tables.hpp"

namespace qev::text {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

bool is_white_space(char32_t c) { return tables::contains(tables::white_space, c); }

// Skips runs of ASCII eight bytes at a time; git's output is mostly ASCII and
// can be hundreds of megabytes.
std::size_t ascii_prefix(std::string_view bytes, std::size_t at) {
    // Written as a sum because the sizes are unsigned: size() - 8 would wrap around for inputs
    // shorter than eight bytes.
    while (at + 8 <= bytes.size()) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            word |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        }
        // The mask picks the top bit of each of the eight bytes. A set bit means a non-ASCII byte
        // somewhere in the word; the byte loop below then finds where.
        if (word & 0x8080808080808080ULL) break;
        at += 8;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
    return at;
}

}  // namespace

Utf8Step decode_utf8_step(std::string_view bytes, Surrogates surrogates) {
    // The allowed range of the second byte depends on the first (no
    // overlongs, nothing above U+10FFFF, and no surrogates unless asked for);
    // when a byte falls outside its range, everything before it is one
    // maximal ill-formed subpart and decoding resumes at that byte.
    auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t value = 0;
    if (in(lead, 0xC2, 0xDF)) {
        length = 2;
        value = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED && surrogates == Surrogates::Refuse) second_high = 0x9F;
    } else if (in(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The input ends inside the sequence. The i bytes seen so far form one subpart: E2 82 at
        // the end returns length 2 and so becomes a single U+FFFD.
        if (i >= bytes.size()) return {0, i, false};
        auto byte = static_cast<unsigned char>(bytes[i]);
        bool ok = i == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
        // The offending byte is not counted: E2 41 returns length 1, and the next step decodes 41
        // as "A".
        if (!ok) return {0, i, false};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length, true};
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    auto unit = [&](std::size_t at) {
        const auto first = static_cast<unsigned char>(bytes[at]);
        const auto second = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char32_t>(big_endian ? first << 8 | second : second << 8 | first);
    };
    std::string out;
    out.reserve(bytes.size() / 2 + bytes.size() / 8);
    for (std::size_t at = 0; at < bytes.size(); at += 2) {
        char32_t c = unit(at);
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            at += 2;
            if (at == bytes.size()) return std::nullopt;
            const char32_t low = unit(at);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, c);
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    // The decoder sees only sequences that begin with a non-ASCII byte. The bound check also keeps
    // it from being given an empty view, which it does not accept.
    while ((at = ascii_prefix(bytes, at)) < bytes.size()) {
        Utf8Step step = decode_utf8_step(bytes.substr(at));
        if (!step.valid) return false;
        at += step.length;
    }
    return true;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
    if (bytes.empty()) return 0;
    Utf8Step step = decode_utf8_step(bytes);
    return step.valid ? step.length : 0;
}

std::string decode_utf8_lossy(std::string bytes) {
    if (is_valid_utf8(bytes)) return bytes;
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::size_t at = 0;
    while (at < bytes.size()) {
        Utf8Step step = decode_utf8_step(std::string_view(bytes).substr(at));
        if (step.valid) {
            out.append(bytes, at, step.length);
        } else {
            out += "\xEF\xBF\xBD";
        }
        at += step.length;
    }
    return out;
}

std::string_view trim(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        Utf8Step step = decode_utf8_step(utf8.substr(begin));
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Walks back over continuation bytes (10xxxxxx) to the lead byte of the last character:
        // for E3 80 80, start moves back two bytes. It stops at begin, so the part already
        // stripped is not entered again.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        Utf8Step step = decode_utf8_step(utf8.substr(start, end - start));
        if (!step.valid || !is_white_space(step.code_point)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::string quote(std::string_view utf8) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(utf8.size() + 2);
    std::size_t at = 0;
    while (at < utf8.size()) {
        Utf8Step step = decode_utf8_step(utf8.substr(at));
        char32_t c = step.valid ? step.code_point : U'\uFFFD';
        at += step.length;
        switch (c) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        // A character that extends a grapheme would merge on screen with the one before it, even
        // with the opening quote, so it is escaped although it may be printable.
        if (tables::contains(tables::printable, c) && !tables::contains(tables::grapheme_extend, c)) {
            append_utf8(out, c);
            continue;
        }
        out += "\\u{";
        // Starts at the highest of eight hex digits and drops leading zeros, but keeps the last
        // digit: 0x1B stops at shift 4 and gives "1b".
        int shift = 28;
        while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
        out += '}';
    }
    out += '"';
    return out;
}

// Texts such as git's standard error are partly written by a remote:
// anything that is not plain printable text is shown quoted and escaped, so
// it can neither break a layout nor reach a terminal as control codes.
std::string printable(std::string_view bytes) {
    std::string valid = decode_utf8_lossy(std::string(bytes));
    std::string quoted = quote(valid);
    // This is what quote would return if only backslashes and double quotes needed escaping. Equal
    // texts therefore mean that nothing else was escaped, and the unquoted text is returned: C:\q
    // passes as it is, while a tab becomes \t in quoted alone and so selects the quoted form.
    std::string plain = "\"";
    for (char c : valid) {
        if (c == '\\' || c == '"') plain += '\\';
        plain += c;
    }
    plain += '"';
    return quoted == plain ? valid : quoted;
}

}  // namespace qev::text
