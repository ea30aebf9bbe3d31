// Text rules shared by the library and the verification program. Texts are
// UTF-8 std::strings; the Unicode properties come from generated tables.
#pragma once

#include <string>
#include <string_view>

namespace qev::text {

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

// Strips leading and trailing characters with the White_Space property.
// The input must be valid UTF-8.
std::string_view trim(std::string_view utf8);

// The double-quoted diagnostic form: \" \\ \n \r \t \0, and \u{hex} for
// characters that are not printable or that extend a grapheme.
std::string quote(std::string_view utf8);

}  // namespace qev::text
