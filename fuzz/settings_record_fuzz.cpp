// The sync record read from any JSON value: reading never throws, and what
// it reads writes back to a value that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/settings_json.hpp"
#include "common/settings_store.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = nlohmann::ordered_json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return 0;
    auto record = qev::sync_settings_from_json(value);
    if (!record) return 0;
    auto again = qev::sync_settings_from_json(qev::sync_settings_to_json(*record));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *record);
    return 0;
}
