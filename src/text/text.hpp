// Text rules shared by every layer, the platform layer included: UTF-8
// decoding, Unicode white space and the quoted diagnostic form. Texts are
// UTF-8 std::strings; the Unicode properties come from generated tables.
// This module stands on nothing but the standard library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qev::text {

// Whether an encoded UTF-16 surrogate (ED A0 80 to ED BF BF) counts as a
// character. Windows file names and environment values may hold unpaired
// surrogates, which generalized UTF-8 (WTF-8) carries this way.
enum class Surrogates { Refuse, Allow };

// One step of decoding: a character, or a maximal ill-formed subpart (as the
// Unicode Standard defines it) that a lossy decoder replaces with one U+FFFD.
struct Utf8Step {
    char32_t code_point;  // meaningful only when valid
    std::size_t length;   // bytes taken, at least 1
    bool valid;
};

// The one UTF-8 decoder: decodes the start of bytes, which must not be empty.
Utf8Step decode_utf8_step(std::string_view bytes, Surrogates surrogates = Surrogates::Refuse);

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that bytes starts with; 0 when
// it starts with none.
std::size_t utf8_sequence_length(std::string_view bytes);

// Decodes UTF-8, replacing each maximal invalid subpart with one U+FFFD, as
// the Unicode Standard recommends.
// Valid input comes back in its own buffer, without a copy.
std::string decode_utf8_lossy(std::string bytes);

// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// UTF-16 in bytes of the given order, as UTF-8; nothing when the bytes are
// not UTF-16 (an odd count, or a surrogate without its other half).
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian);

// Strips leading and trailing characters with the White_Space property.
// The input must be valid UTF-8.
std::string_view trim(std::string_view utf8);

// The double-quoted diagnostic form: \" \\ \n \r \t \0, and \u{hex} for
// characters that are not printable or that extend a grapheme.
std::string quote(std::string_view utf8);

// Text as it may reach a terminal or a log: unchanged when it is plain
// printable text, else in the quoted form. Backslashes and double quotes
// count as plain (a Windows path is full of them); bytes that are not UTF-8
// are replaced first.
std::string printable(std::string_view bytes);

}  // namespace qev::text
