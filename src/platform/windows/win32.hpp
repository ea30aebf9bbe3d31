// What the Windows implementation files share: an owned kernel handle and the
// conversions between UTF-8 text and the UTF-16 of the wide Win32 calls; and
// the reading of a link's reparse data, here so tests can give it crafted data.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qev::platform::win32 {

class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(HANDLE handle) noexcept : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    HANDLE release() noexcept {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// Win32 error codes, with the system's own messages, that compare equal to
// the std::errc values the rest of the library tests for.
const std::error_category& error_category() noexcept;

inline std::error_code error(DWORD code) noexcept { return {static_cast<int>(code), error_category()}; }
inline std::error_code last_error() noexcept { return error(GetLastError()); }

// An environment variable's value, or nothing when it is not set.
std::optional<std::wstring> get_variable(const wchar_t* name);

// UTF-8 to UTF-16; each invalid byte sequence becomes U+FFFD.
std::wstring widen(std::string_view utf8);

// Generalized UTF-8 (WTF-8) to UTF-16: valid UTF-8, and also an encoded
// surrogate, which becomes that UTF-16 unit, so that values that are not
// valid Unicode can be written too. Anything else invalid gives nothing.
std::optional<std::wstring> widen_exact(std::string_view wtf8);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// Whether the text holds no unpaired surrogate, so narrow() is exact.
bool is_valid_utf16(std::wstring_view wide) noexcept;

// The path as GetFullPathNameW makes it full: relative to the current
// directory, "/" as "\\", "." and ".." resolved, the last name's trailing
// spaces and dots dropped. Nothing when the system cannot read it as a path.
std::optional<std::wstring> full_path(const std::wstring& given);

// A full path as GetFullPathNameW gives it, in the form that file calls take
// past MAX_PATH (260) whatever the program's manifest says: "\\?\C:\..." for
// a drive, "\\?\UNC\server\share\..." for a share. A device path, one
// already in that form, and anything not full are given back as they are.
std::wstring extended_form(std::wstring_view full);

// path in the extended form. The system takes that form verbatim, so the
// path is made full and normalized first as Win32 itself would read it:
// relative to the current directory, "/" as "\", "." and ".." resolved. A
// path already in the extended form, and what the system cannot read as a
// path, are given back as they are.
std::filesystem::path long_form(const std::filesystem::path& path);

// Whether someone is deleting `dir` under a lock file that a FileLock of
// this process holds there: a lock file at or below it pending deletion or
// without its name, or `dir` left with nothing but such lock files.
bool held_lock_deleted_below(const std::filesystem::path& dir);

// WaitForMultipleObjects, as the tree watch and Child::wait call it; a test
// puts a failing one in its place.
inline DWORD(WINAPI* wait_for_handles)(DWORD count, const HANDLE* handles, BOOL all,
                                        DWORD milliseconds) = ::WaitForMultipleObjects;

// 16 hex digits nobody can predict, for names in namespaces that other
// users and processes share.
std::wstring random_suffix();

// This process's end of a new named pipe with one instance, `open_mode`
// for CreateNamedPipeW, under the first name from `names` that no other
// process holds already; with that name.
std::expected<std::pair<Handle, std::wstring>, std::error_code> create_pipe(
    DWORD open_mode, DWORD buffer_size, const std::function<std::wstring()>& names);

// A child's environment block: `entries` ("NAME=value", as
// GetEnvironmentStringsW lists them) without the names of `overrides`, with
// each override that has a value, and with each of `defaults` whose name
// neither names; names compared without regard to case as Windows
// compares them. The entries are sorted by name the same way, as
// CreateProcessW expects, each ended by a NUL, and the block by another.
// Nothing when there are no overrides and every default is there already:
// the child inherits as it is.
std::optional<std::wstring> environment_block(
    std::span<const std::wstring> entries, std::span<const std::pair<std::wstring, std::wstring>> defaults,
    std::span<const std::pair<std::wstring, std::optional<std::wstring>>> overrides = {});

// Where the symbolic link at link points, from its reparse data as
// FSCTL_GET_REPARSE_POINT gives it; a relative target is resolved against
// the link's directory, ".." by name as Windows does. Nothing for any other
// kind of reparse point, or data whose names do not lie within it.
std::optional<std::filesystem::path> symlink_target(std::span<const std::byte> reparse_data,
                                                    const std::filesystem::path& link);

}  // namespace qev::platform::win32
