// rand_s is declared only on request.
#define _CRT_RAND_S
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

namespace qev::platform {

namespace fs = std::filesystem;
using win32::Handle;

std::string path_to_text(const fs::path& path) { return win32::narrow(path.native()); }

bool path_is_unicode(const fs::path& path) { return win32::is_valid_utf16(path.native()); }

fs::path path_from_text(std::string_view utf8) { return fs::path(win32::widen(utf8)); }

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win32::last_error());
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(win32::last_error());
        }
        if (got == 0) return content;
        content.append(buffer, got);
    }
}

namespace {

std::error_code write_all(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const DWORD chunk = static_cast<DWORD>(
            std::min<std::size_t>(content.size(), std::numeric_limits<DWORD>::max() / 2));
        DWORD written = 0;
        if (!WriteFile(file, content.data(), chunk, &written, nullptr)) return win32::last_error();
        content.remove_prefix(written);
    }
    return {};
}

// Unpredictable, so other users of the temporary directory cannot take the
// name first; a name that is taken anyway is retried.
std::wstring random_suffix() {
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    std::wstring suffix;
    for (int word = 0; word < 2; ++word) {
        unsigned int value = 0;
        if (rand_s(&value) != 0) value = GetTickCount() ^ GetCurrentProcessId();
        for (int i = 0; i < 8; ++i, value >>= 4) suffix += digits[value & 0xF];
    }
    return suffix;
}

// Creates a file or directory under a fresh name beginning with base.
template <typename Create>
std::expected<fs::path, std::error_code> create_unique(const fs::path& base, Create create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base;
        candidate += random_suffix();
        if (create(candidate)) return candidate;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            return std::unexpected(win32::error(error));
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view content) {
    Handle file;
    fs::path base = path;
    base += L".tmp-";
    auto temp = create_unique(base, [&](const fs::path& candidate) {
        file = Handle(CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(file);
    });
    if (!temp) return std::unexpected(temp.error());

    std::error_code error = write_all(file.get(), content);
    if (!error && !FlushFileBuffers(file.get())) error = win32::last_error();
    file.reset();
    if (!error && !MoveFileExW(temp->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = win32::last_error();
    }
    if (error) {
        DeleteFileW(temp->c_str());
        return std::unexpected(error);
    }
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target
    // exists, for files and directories alike.
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return std::unexpected(win32::last_error());
    return {};
}

std::expected<fs::path, std::error_code> make_temp_dir(std::string_view prefix) {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error) / win32::widen(prefix);
    if (error) return std::unexpected(error);
    return create_unique(base, [](const fs::path& candidate) {
        return CreateDirectoryW(candidate.c_str(), nullptr) != 0;
    });
}

namespace {

// A read-only file cannot be deleted, and git marks its object files
// read-only; the attribute is cleared first. Links and junctions are removed
// themselves, never followed.
std::error_code remove_entry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (!DeleteFileW(path.c_str())) return win32::last_error();
        return {};
    }
    std::error_code first_error;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring_view name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                std::error_code error = remove_entry(path + L"\\" + found.cFileName, found.dwFileAttributes);
                if (error && !first_error) first_error = error;
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    if (!RemoveDirectoryW(path.c_str()) && !first_error) first_error = win32::last_error();
    return first_error;
}

}  // namespace

std::error_code remove_tree(const fs::path& path) noexcept {
    try {
        const std::wstring native = path.native();
        const DWORD attributes = GetFileAttributesW(native.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
            return win32::error(error);
        }
        return remove_entry(native, attributes);
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win32::last_error());
    // A lock belongs to the handle, so two handles in one process exclude
    // each other as two processes do.
    OVERLAPPED whole_file{};
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
        return std::unexpected(win32::last_error());
    }
    return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

FileLock::~FileLock() {
    if (handle_ == 0) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole_file{};
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file);
    CloseHandle(file);
}

}  // namespace qev::platform
