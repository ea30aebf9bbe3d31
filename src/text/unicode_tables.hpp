// Code point ranges generated from the Unicode Character Database by
// tools/gen_unicode_tables.py; see that script for what each table holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace qev::text::tables {

struct CodeRange {
    char32_t first;
    char32_t last;
};

extern const std::span<const CodeRange> white_space;
extern const std::span<const CodeRange> grapheme_extend;
extern const std::span<const CodeRange> printable;

inline bool contains(std::span<const CodeRange> ranges, char32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t value, const CodeRange& r) { return value < r.first; });
    return it != ranges.begin() && c <= std::prev(it)->last;
}

}  // namespace qev::text::tables
