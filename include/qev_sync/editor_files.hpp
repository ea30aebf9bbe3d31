// The files editors keep beside the one being edited (swap files, backups,
// lock files), which a commit of "everything" must not publish: they hold
// text typed before it was saved, and come and go many times a minute.
// Nothing here blocks or keeps state; nothing throws but std::bad_alloc.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qev {

// File-name patterns, each matched against a file's name in any directory:
// vim's swap files and its write probe, backups ending in "~", emacs's
// auto-save files and lock links, LibreOffice's and Office's lock files,
// and JetBrains' safe-write files.
std::span<const std::string_view> editor_file_patterns();

// Whether `name` (a file's name, no directory) matches `pattern`: "*" any
// run of characters, "?" one, "[a-p]" one of a set or range ("[!...]" none
// of it); anything else stands for itself. Bytes, as git compares them.
bool name_matches(std::string_view pattern, std::string_view name);

// Whether the last part of the slash-separated `path` matches any pattern.
bool leaves_out(std::span<const std::string> patterns, std::string_view path);

}  // namespace qev
