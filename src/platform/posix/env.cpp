#include <cerrno>
#include <cstdlib>
#include <string>

#include "text/text.hpp"
#include "platform/platform.hpp"
#include "platform/posix/fd.hpp"

namespace qev::platform {

std::expected<std::string, EnvError> env_get(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::unexpected(EnvError::NotPresent);
    std::string_view bytes(value);
    if (!text::is_valid_utf8(bytes)) return std::unexpected(EnvError::NotUnicode);
    return std::string(bytes);
}

std::expected<void, std::error_code> env_set(const char* name, std::string_view value) {
    // setenv would silently cut the value at an embedded NUL.
    if (value.find('\0') != std::string_view::npos) {
        return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    if (::setenv(name, std::string(value).c_str(), 1) != 0) {
        return std::unexpected(posix::last_error());
    }
    return {};
}

std::expected<void, std::error_code> env_unset(const char* name) {
    if (::unsetenv(name) != 0) return std::unexpected(posix::last_error());
    return {};
}

const char* const data_dir_unset_message = "LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set";

std::optional<std::filesystem::path> fallback_data_dir() {
    // Paths are bytes here, so these values need not be valid UTF-8.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        std::filesystem::path dir(xdg);
        // The XDG rules say a relative value is invalid and must be ignored.
        if (dir.is_absolute()) return dir;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share";
    return std::nullopt;
}

}  // namespace qev::platform
