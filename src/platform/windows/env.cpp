// The environment through the Win32 calls only: the C runtime keeps a copy of
// its own, and _wgetenv would not see what SetEnvironmentVariableW changed.
#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace {

std::expected<void, std::error_code> set_variable(const char* name, const wchar_t* value) {
    const std::wstring wide_name = win32::widen(name);
    if (wide_name.empty() || wide_name.find(L'=') != std::wstring::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (!SetEnvironmentVariableW(wide_name.c_str(), value)) {
        // Removing a variable that is not there leaves the environment as
        // asked for.
        if (value == nullptr && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
        return std::unexpected(win32::last_error());
    }
    return {};
}

}  // namespace

std::expected<std::string, EnvError> env_get(const char* name) {
    const std::optional<std::wstring> value = win32::get_variable(win32::widen(name).c_str());
    if (!value) return std::unexpected(EnvError::NotPresent);
    if (!win32::is_valid_utf16(*value)) return std::unexpected(EnvError::NotUnicode);
    return win32::narrow(*value);
}

// A value is never altered on its way in: bytes that are not (generalized)
// UTF-8 are refused rather than replaced.
std::expected<void, std::error_code> env_set(const char* name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    const std::optional<std::wstring> wide = win32::widen_exact(value);
    if (!wide) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    return set_variable(name, wide->c_str());
}

std::expected<void, std::error_code> env_unset(const char* name) { return set_variable(name, nullptr); }

// LOCALAPPDATA and USERPROFILE are the only places Windows names for this.
std::optional<std::filesystem::path> fallback_data_dir() { return std::nullopt; }

const char* const data_dir_unset_message = "LOCALAPPDATA or USERPROFILE must be set on Windows";

}  // namespace qev::platform
