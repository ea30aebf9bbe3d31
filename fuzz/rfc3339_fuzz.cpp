// The RFC 3339 reader behind next_retry_timestamp: text it does not accept
// comes back unchanged; anything it accepts comes back in the one written
// form, which reads back as itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <qev_sync/timestamp.hpp>
#include "fuzz_check.hpp"

namespace {

bool written_form(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::int64_t delay = 0;
    if (size >= sizeof delay) {
        std::memcpy(&delay, data, sizeof delay);
        data += sizeof delay;
        size -= sizeof delay;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string next = qev::next_retry_timestamp(text, std::chrono::seconds(delay));
    if (next != text) {
        FUZZ_CHECK(written_form(next));
    }
    if (written_form(next)) {
        FUZZ_CHECK(qev::next_retry_timestamp(next, std::chrono::seconds(0)) == next);
    }
    return 0;
}
