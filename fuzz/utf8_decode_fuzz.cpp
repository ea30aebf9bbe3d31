// Lossy decoding always yields valid UTF-8, leaves valid input as it was,
// and replaces every bad byte with at least one U+FFFD but no more than one
// each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t count_replacements(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("\xEF\xBF\xBD"); at != std::string_view::npos;
         at = text.find("\xEF\xBF\xBD", at + 3)) {
        ++count;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string decoded = qev::text::decode_utf8_lossy(bytes);
    FUZZ_CHECK(qev::text::is_valid_utf8(decoded));
    if (qev::text::is_valid_utf8(bytes)) {
        FUZZ_CHECK(decoded == bytes);
    } else {
        std::size_t added = count_replacements(decoded) - count_replacements(bytes);
        FUZZ_CHECK(added >= 1);
        FUZZ_CHECK(added <= bytes.size());
    }
    FUZZ_CHECK(qev::text::decode_utf8_lossy(decoded) == decoded);
    std::string_view trimmed = qev::text::trim(decoded);
    FUZZ_CHECK(trimmed.empty() || decoded.find(trimmed) != std::string::npos);
    FUZZ_CHECK(qev::text::is_valid_utf8(trimmed));
    return 0;
}
