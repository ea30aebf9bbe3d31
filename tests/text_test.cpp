/*
 * Checks the text helpers against tables of exact bytes: lossy UTF-8 decoding, validity, trimming
 * and quoting. Inputs are spelled as hex escapes, so the results don't depend on the encoding of
 * the source. The decoding and trimming tests also print a failing input through quote, so a fault
 * in quote can garble their messages but not their verdicts.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qev::text::decode_utf8_lossy;
using qev::text::is_valid_utf8;
using qev::text::quote;
using qev::text::trim;

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xEF\xBF\xBD";

// An n of zero or less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct DecodeCase {
    std::string input;
    std::string expected;  // as Python's bytes.decode("utf-8", "replace") gives it
};

// One mark stands for the longest run that could still begin a character. E2 82 starts a valid
// three-byte form, so it yields one mark; 80 can never follow F0, so F0 80 80 yields three.
TEST(TextDecode, ReplacesEachMaximalInvalidSubpartOnce) {
    const DecodeCase cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xFF", fffd},
        {"\xE2\x82", fffd},                       // truncated three-byte character
        {"\xE2\x82" "A", fffd + "A"},             // cut short by an ASCII byte
        {"\xF0\x80\x80", repeat(fffd, 3)},        // overlong lead: each byte alone
        {"\xE0\x9F\x80", repeat(fffd, 3)},        // overlong three-byte form
        {"\xED\xA0\x80", repeat(fffd, 3)},        // a surrogate
        {"\xC0\xAF", repeat(fffd, 2)},
        {"\xF4\x90\x80\x80", repeat(fffd, 4)},    // above U+10FFFF
        {"a\xF1\x80\x80", "a" + fffd},            // truncated at the very end
        {"\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + fffd},
        {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
        {repeat("abcdefgh", 5) + "\x80" + repeat("ijklmnop", 5),
         repeat("abcdefgh", 5) + fffd + repeat("ijklmnop", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << quote(c.input);
        // Valid input must come back unchanged and invalid input must gain a mark, so comparing
        // the two columns also gives the expected validity.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << quote(c.input);
        EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
    }
}

// White space inside the text stays, as the newline between the two lines shows.
TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  abc\r\n", "abc"},
        {"", ""},
        {" \t\n\v\f\r ", ""},
        {"line one\nline two\n", "line one\nline two"},
        {"\xC2\xA0\xE3\x80\x80wide\xE2\x80\xA8", "wide"},  // NBSP, ideographic space, line separator
        {"\xC2\x85x\xE2\x80\x89", "x"},                     // NEL, thin space
        {"\xE2\x80\x8Bzero-width\xE2\x80\x8B", "\xE2\x80\x8Bzero-width\xE2\x80\x8B"},  // not White_Space
        {"\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim(input), expected) << quote(input);
}

TEST(TextQuote, EscapesLikeADiagnosticString) {
    const std::pair<std::string, std::string> cases[] = {
        {"fatal: x\n", R"("fatal: x\n")"},
        {"", R"("")"},
        {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
        {std::string("\r\t\0", 3), R"("\r\t\0")"},
        {"\x1B[0m\x7F", R"("\u{1b}[0m\u{7f}")"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},
        {"e\xCC\x81", R"("e\u{301}")"},                       // combining acute: Grapheme_Extend
        {"\xC2\xA0|\xE2\x80\xA8|\xC2\xAD", R"("\u{a0}|\u{2028}|\u{ad}")"},  // Zs, Zl, Cf
        {"\xEE\x80\x80", R"("\u{e000}")"},                    // private use
        {"\xF0\x9F\x82\x82", "\"\xF0\x9F\x82\x82\""},        // assigned symbol stays
        {"\xF3\xA0\x80\x80", R"("\u{e0000}")"},               // unassigned
        {"\xE2\x80\x8D", R"("\u{200d}")"},                    // zero-width joiner
    };
    // Raw literals hold the backslashes exactly as quote must print them; rows with unescaped
    // non-ASCII characters need ordinary literals for their hex bytes.
    for (const auto& [input, expected] : cases) EXPECT_EQ(quote(input), expected);
}

}  // namespace
