// Any bytes as settings.json text: the layout accepts exactly what nlohmann
// accepts as an object within the limits (with number tokens read as
// written), renders what nlohmann's dump(2) renders but for the numbers,
// which it keeps exactly, finds the "sync" value nlohmann keeps, and is its
// own fixed point.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/settings_json.hpp"
#include "fuzz_check.hpp"
#include "json_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using nlohmann::ordered_json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto laid_out = qev::layout_json_object(text);
    const qev::reference::Reading expected = qev::reference::read(text);
    FUZZ_CHECK(laid_out.has_value() == expected.object.has_value());
    if (!laid_out) return 0;

    ordered_json value = *expected.object;
    FUZZ_CHECK(laid_out->sync_at.has_value() == value.contains("sync"));
    if (laid_out->sync_at) {
        FUZZ_CHECK(qev::reference::parse(laid_out->sync) == value["sync"]);
        value["sync"] = nullptr;
    }
    const std::string filled = qev::reference::with_sync(*laid_out, "null");
    FUZZ_CHECK(qev::reference::parse(filled) == value);
    FUZZ_CHECK(expected.repeated_keys || qev::reference::kept_tokens_as_texts(filled) == value.dump(2));

    const auto again = qev::layout_json_object(filled);
    FUZZ_CHECK(again && again->text == laid_out->text && again->sync_at == laid_out->sync_at);
    return 0;
}
