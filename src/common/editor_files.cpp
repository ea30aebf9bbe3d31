#include <qev_sync/editor_files.hpp>

#include <array>

namespace qev {

std::span<const std::string_view> editor_file_patterns() {
    static constexpr std::array<std::string_view, 9> patterns{
        ".*.sw[a-p]",  // vim's swap files: .name.swp, then .swo, ... on to .swa
        "4913",        // vim's probe of whether it may write in a directory
        "*~",          // backups of many editors
        "#*#",         // emacs's auto-save files
        ".#*",         // emacs's lock links
        ".~lock.*#",   // LibreOffice's lock files
        "~$*",         // Office's owner files
        "*___jb_tmp___",
        "*___jb_old___",  // JetBrains' safe write
    };
    return patterns;
}

namespace {

// One character against a bracket expression starting after its "[";
// where the expression ends, or npos when it does not (then "[" stands for
// itself).
std::size_t match_set(std::string_view pattern, std::size_t at, char c, bool& matched) {
    bool negated = at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^');
    if (negated) ++at;
    bool found = false;
    for (std::size_t first = at; at < pattern.size(); ++at) {
        if (pattern[at] == ']' && at > first) {
            matched = found != negated;
            return at + 1;
        }
        if (at + 2 < pattern.size() && pattern[at + 1] == '-' && pattern[at + 2] != ']') {
            found = found || (pattern[at] <= c && c <= pattern[at + 2]);
            at += 2;
        } else {
            found = found || pattern[at] == c;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool name_matches(std::string_view pattern, std::string_view name) {
    // The usual backtracking to the last "*": linear in practice for names.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
            continue;
        }
        if (p < pattern.size()) {
            if (pattern[p] == '?') {
                ++p;
                ++n;
                continue;
            }
            if (pattern[p] == '[') {
                bool matched = false;
                std::size_t next = match_set(pattern, p + 1, name[n], matched);
                if (next != std::string_view::npos) {
                    if (matched) {
                        p = next;
                        ++n;
                        continue;
                    }
                } else if (name[n] == '[') {
                    ++p;
                    ++n;
                    continue;
                }
            } else if (pattern[p] == name[n]) {
                ++p;
                ++n;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool leaves_out(std::span<const std::string> patterns, std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const std::string& pattern : patterns) {
        if (name_matches(pattern, name)) return true;
    }
    return false;
}

}  // namespace qev
