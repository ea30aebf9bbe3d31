// rand_s is declared only on request.
#define _CRT_RAND_S
#include "platform/windows/win32.hpp"

#include <algorithm>
#include <cstdlib>

#include "text/text.hpp"

namespace qev::platform::win32 {

namespace {

// High and low halves occupy separate ranges, so a single unit tells which half it is; a pair is
// valid only as high followed by low.
bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(wchar_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

class Win32Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text itself and stores its address through
        // the cast pointer. IGNORE_INSERTS leaves placeholders such as %1 as they stand, since no
        // arguments are passed for them.
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // The cast back to DWORD prints large codes unsigned: 0x80070005, held as a negative int,
        // reads 2147942405.
        if (length == 0) return "Win32 error " + std::to_string(static_cast<DWORD>(code));
        std::wstring_view message(text, length);
        // System messages normally end in a line break, which would split a log line or a longer
        // sentence built around the text.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
            message.remove_suffix(1);
        }
        std::string utf8 = narrow(message);
        // `message` is only a view into this buffer, so the buffer is freed after narrow() has
        // made its own copy.
        LocalFree(text);
        return utf8;
    }

    // The standard library calls this when an error_code is compared with a std::errc value.
    // ERROR_SHARING_VIOLATION and ERROR_BUSY, for instance, both compare equal to
    // device_or_resource_busy, while value() still tells them apart.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return std::errc::permission_denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_BUSY:
            return std::errc::device_or_resource_busy;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return std::errc::file_exists;
        case ERROR_DIRECTORY:
            return std::errc::not_a_directory;
        case ERROR_DIR_NOT_EMPTY:
            return std::errc::directory_not_empty;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::errc::not_enough_memory;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
            return std::errc::invalid_argument;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
            return std::errc::broken_pipe;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::errc::no_space_on_device;
        case ERROR_FILENAME_EXCED_RANGE:
            return std::errc::filename_too_long;
        case ERROR_NOT_SAME_DEVICE:
            return std::errc::cross_device_link;
        case ERROR_TOO_MANY_OPEN_FILES:
            return std::errc::too_many_files_open;
        case ERROR_INVALID_HANDLE:
            return std::errc::bad_file_descriptor;
        case ERROR_NOT_SUPPORTED:
            return std::errc::not_supported;
        case ERROR_OPERATION_ABORTED:
            return std::errc::operation_canceled;
        default:
            // An unlisted code stays in this category, so it equals no std::errc value.
            return {code, *this};
        }
    }
};

}  // namespace

const std::error_category& error_category() noexcept {
    // Categories are compared by address, so every error_code must refer to this one instance.
    static const Win32Category category;
    return category;
}

std::optional<std::wstring> get_variable(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        // A variable set to an empty value also returns 0, and the call need not clear an older
        // error; without this reset, a stale ERROR_ENVVAR_NOT_FOUND could make it look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        // A value that fits comes back with its length, otherwise the size it
        // needs with its terminator; it may grow between the two calls.
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // A value of 100 characters returns 101 at first; the next pass has room for it, gets 100
        // and trims the terminator's place away.
        value.resize(length);
    }
}

std::wstring extended_form(std::wstring_view full) {
    const auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
    // The backslash is required: "C:name" is relative to the current directory on that drive and
    // must not get the prefix.
    if (full.size() >= 3 && letter(full[0]) && full[1] == L':' && full[2] == L'\\') {
        return L"\\\\?\\" + std::wstring(full);
    }
    // "\\?\", "\\.\" (a device) and "\??\" (the kernel's own) are final.
    for (const std::wstring_view kept : {L"\\\\?\\", L"\\\\.\\", L"\\??\\"}) {
        // This has to come before the share test below, because "\\?\" and "\\.\" also start with
        // two backslashes.
        if (full.starts_with(kept)) return std::wstring(full);
    }
    // Both leading backslashes are dropped before the prefix goes on: "\\server\share\x" becomes
    // "\\?\UNC\server\share\x".
    if (full.size() > 2 && full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(full.substr(2));
    return std::wstring(full);
}

std::optional<std::wstring> full_path(const std::wstring& given) {
    std::wstring full(std::max<std::size_t>(given.size() + 1, MAX_PATH), L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) return std::nullopt;
        // A path that fits comes back with its length, otherwise the size it
        // needs with its terminator; the current directory may change between
        // the two calls.
        if (length < full.size()) {
            full.resize(length);
            return full;
        }
        full.resize(length);
    }
}

std::filesystem::path long_form(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    // GetFullPathNameW would resolve ".." even there, where the system
    // takes every name as it is.
    if (given.starts_with(L"\\\\?\\") || given.starts_with(L"\\??\\")) return path;
    auto full = full_path(given);
    // Resolving comes first because nothing is normalized behind the prefix. With C:\work as
    // current directory, "a/../b.txt" becomes "C:\work\b.txt" and then "\\?\C:\work\b.txt".
    return full ? std::filesystem::path(extended_form(*full)) : path;
}

std::wstring random_suffix() {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (int word = 0; word < 2; ++word) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) value = GetTickCount() ^ GetCurrentProcessId();
        // Each word yields eight digits, lowest four bits first, so 0x1234ABCD is written
        // "dcba4321".
        for (int i = 0; i < 8; ++i, value >>= 4) suffix += digits[value & 0xF];
    }
    return suffix;
}

namespace {

// UTF-8 to UTF-16 through the text module's decoder, so that every Windows
// version gives the same answer: each ill-formed subpart becomes U+FFFD when
// lossy, and otherwise ends the conversion with nothing.
std::optional<std::wstring> to_utf16(std::string_view utf8, text::Surrogates surrogates, bool lossy) {
    std::wstring wide;
    // Enough for valid text: sequences of one to three bytes give one unit, and those of four
    // bytes give two.
    wide.reserve(utf8.size());
    while (!utf8.empty()) {
        const text::Utf8Step step = text::decode_utf8_step(utf8, surrogates);
        // The loop ends only if each step, an invalid one included, consumes at least one byte.
        utf8.remove_prefix(step.length);
        char32_t code_point = step.code_point;
        if (!step.valid) {
            if (!lossy) return std::nullopt;
            code_point = 0xFFFD;
        }
        // Beyond 16 bits a pair is needed. U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D
        // give 0xD83D and its lower ten bits 0x200 give 0xDE00.
        if (code_point >= 0x10000) {
            wide += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
            wide += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            // A surrogate let through by Surrogates::Allow also lands here and becomes a single
            // unit.
            wide += static_cast<wchar_t>(code_point);
        }
    }
    return wide;
}

}  // namespace

// The dereference relies on lossy being true, since to_utf16 returns nothing only when it is
// false.
std::wstring widen(std::string_view utf8) { return *to_utf16(utf8, text::Surrogates::Refuse, true); }

std::optional<std::wstring> widen_exact(std::string_view wtf8) {
    return to_utf16(wtf8, text::Surrogates::Allow, false);
}

std::string narrow(std::wstring_view wide) {
    // Converted by hand: whether WideCharToMultiByte replaces an unpaired
    // surrogate or encodes it as invalid UTF-8 differs between systems.
    std::string out;
    // Only a starting size: a unit outside ASCII takes two or three bytes, and the string then
    // grows.
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t unit = wide[i];
        // The bounds test precedes the read of the next unit, so a high surrogate at the very end
        // counts as unpaired.
        if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            const char32_t high = unit - 0xD800u;
            const char32_t low = wide[i + 1] - 0xDC00u;
            // Reverses the split in to_utf16: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200, which
            // is U+1F600.
            text::append_utf8(out, 0x10000 + (high << 10) + low);
            // Skips the low half, which would otherwise be taken for an unpaired one on the next
            // pass.
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            // Just this unit is replaced; a high surrogate followed by "A" gives U+FFFD and then
            // "A".
            text::append_utf8(out, 0xFFFD);
        } else {
            text::append_utf8(out, unit);
        }
    }
    return out;
}

bool is_valid_utf16(std::wstring_view wide) noexcept {
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Pairs units by the same rule as narrow(), and the two must stay in step for a true
        // result to mean that narrow() replaces nothing. Empty text is valid.
        if (is_high_surrogate(wide[i]) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            ++i;
        } else if (is_high_surrogate(wide[i]) || is_low_surrogate(wide[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace qev::platform::win32
