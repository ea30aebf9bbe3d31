// The diagnostic quoting of any text: one line of valid UTF-8 between
// double quotes, with every quote, backslash and control character escaped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = qev::text::decode_utf8_lossy(std::string(reinterpret_cast<const char*>(data), size));
    const std::string quoted = qev::text::quote(text);
    FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
    FUZZ_CHECK(qev::text::is_valid_utf8(quoted));
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        auto c = static_cast<unsigned char>(quoted[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        if (c == '\\') {
            ++i;
            FUZZ_CHECK(i + 1 < quoted.size());
            FUZZ_CHECK(std::string("\"\\nrt0u").find(quoted[i]) != std::string::npos);
        } else {
            FUZZ_CHECK(c != '"');
        }
    }
    return 0;
}
