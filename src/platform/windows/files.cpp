#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/lock_wait.hpp"
#include "platform/platform.hpp"
#include "platform/windows/win32.hpp"

#include <aclapi.h>
#include <winioctl.h>

namespace qev::platform {

namespace fs = std::filesystem;
using win32::Handle;

std::string path_to_text(const fs::path& path) { return win32::narrow(path.native()); }

bool path_is_unicode(const fs::path& path) { return win32::is_valid_utf16(path.native()); }

fs::path path_from_text(std::string_view utf8) { return fs::path(win32::widen(utf8)); }

fs::path system_path(const fs::path& path) {
    if (path.empty()) return path;
    auto full = win32::full_path(path.native());
    return full ? fs::path(std::move(*full)) : path;
}

namespace {

Handle open_for_reading(const fs::path& path) {
    return Handle(CreateFileW(win32::long_form(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::expected<FileStamp, std::error_code> stamp_of(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return std::unexpected(win32::last_error());
    auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    // FILETIME counts 100 ns from 1601.
    constexpr std::int64_t from_1601_to_1970 = 116'444'736'000'000'000;
    const auto written = static_cast<std::int64_t>(
        join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    return FileStamp{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                     join(info.nFileSizeHigh, info.nFileSizeLow), (written - from_1601_to_1970) * 100};
}

}  // namespace

std::expected<StampedContent, std::error_code> read_file_stamped(const fs::path& path, std::size_t limit) {
    Handle file = open_for_reading(path);
    if (!file) return std::unexpected(win32::last_error());
    const auto too_large = std::make_error_code(std::errc::file_too_large);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(win32::last_error());
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) return std::unexpected(too_large);
    std::string content;
    content.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return std::unexpected(win32::last_error());
        }
        if (got == 0) break;
        if (got > limit - content.size()) return std::unexpected(too_large);
        content.append(buffer, got);
    }
    auto stamp = stamp_of(file.get());
    if (!stamp) return std::unexpected(stamp.error());
    return StampedContent{std::move(content), *stamp};
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    auto read = read_file_stamped(path, std::numeric_limits<std::size_t>::max());
    if (!read) return std::unexpected(read.error());
    return std::move(read->bytes);
}

std::expected<FileStamp, std::error_code> file_stamp(const fs::path& path) {
    Handle file(CreateFileW(win32::long_form(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::unexpected(win32::last_error());
    return stamp_of(file.get());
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

// Creates a file or directory under a fresh name beginning with base: an
// unpredictable one, so other users of the temporary directory cannot take
// it first; a name that is taken anyway is retried.
template <typename Create>
std::expected<fs::path, std::error_code> create_unique(const fs::path& base, Create create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = base;
        candidate += win32::random_suffix();
        if (create(candidate)) return candidate;
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
            return std::unexpected(win32::error(error));
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

namespace {

// REPARSE_DATA_BUFFER as it begins for a symbolic link; the headers declare
// it only for drivers (ntifs.h). The names follow it, their offsets counted
// from its end.
struct SymlinkReparseHeader {
    DWORD tag;
    WORD data_length;  // of everything after the first 8 bytes
    WORD reserved;
    WORD substitute_offset;
    WORD substitute_length;
    WORD print_offset;
    WORD print_length;
    DWORD flags;
};
static_assert(sizeof(SymlinkReparseHeader) == 20);
constexpr std::size_t reparse_tag_and_length = 8;

bool missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The system's name for an open file, with every link on its way resolved.
std::optional<fs::path> name_of(HANDLE file) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length =
            GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name);
        }
        name.resize(length);
    }
}

// Where the link itself points. Its target is resolved against where the
// link really is, as Windows resolves it: after the links among the
// directories above it, which matters for a target with "..".
std::optional<fs::path> link_target(const fs::path& link) {
    Handle file(CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return std::nullopt;
    const auto located = name_of(file.get());
    if (!located) return std::nullopt;
    std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    if (!DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &got, nullptr)) {
        return std::nullopt;
    }
    return win32::symlink_target(std::span(data).first(got), *located);
}

// A chain of links whose last one names nothing yet: the save creates the
// file there and keeps the links, as it does through a POSIX link. Windows
// itself follows at most 63 links.
std::optional<fs::path> dangling_target(const fs::path& link) {
    fs::path at = link;
    for (int hop = 0; hop < 63; ++hop) {
        auto next = link_target(at);
        if (!next) return std::nullopt;
        at = std::move(*next);
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (missing(GetLastError())) return at;
            return std::nullopt;
        }
        if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> win32::symlink_target(std::span<const std::byte> reparse_data, const fs::path& link) {
    SymlinkReparseHeader header;
    if (reparse_data.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, reparse_data.data(), sizeof header);
    const std::size_t end = reparse_tag_and_length + header.data_length;
    if (header.tag != IO_REPARSE_TAG_SYMLINK || end < sizeof header || end > reparse_data.size()) {
        return std::nullopt;
    }
    const auto names = reparse_data.subspan(sizeof header, end - sizeof header);
    auto name = [&](std::size_t offset, std::size_t length) -> std::optional<std::wstring> {
        if (offset + length > names.size() || length % sizeof(wchar_t) != 0) return std::nullopt;
        std::wstring text(length / sizeof(wchar_t), L'\0');
        std::memcpy(text.data(), names.data() + offset, length);
        return text;
    };
    std::optional<std::wstring> target = name(header.print_offset, header.print_length);
    if (target && target->empty()) {
        // The substitute name is the same path in the kernel's form.
        target = name(header.substitute_offset, header.substitute_length);
        if (target && target->starts_with(L"\\??\\UNC\\")) {
            target->replace(0, 8, L"\\\\");
        } else if (target && target->starts_with(L"\\??\\")) {
            target->erase(0, 4);
        }
    }
    if (!target || target->empty()) return std::nullopt;
    if (header.flags & SYMLINK_FLAG_RELATIVE) return (link.parent_path() / *target).lexically_normal();
    return fs::path(std::move(*target));
}

fs::path final_path(const fs::path& path) {
    const fs::path long_path = win32::long_form(path);
    const DWORD attributes = GetFileAttributesW(long_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
    Handle file(CreateFileW(long_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // Opening follows the links, and finds nothing when the last one dangles.
    if (!file) return missing(GetLastError()) ? dangling_target(long_path).value_or(path) : path;
    return name_of(file.get()).value_or(path);
}

namespace {

// FILE_RENAME_INFO with its Flags member and the class that reads them, as
// Windows 10 1607 defines them; the headers declare them only for a later
// target version than the library's.
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;
    WCHAR file_name[1];
};
constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD rename_replace_if_exists = 0x1;
constexpr DWORD rename_posix_semantics = 0x2;

// The errors a reader that has the file open gives a rename over it; each
// reader keeps it open only briefly.
bool busy(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Renames the open temporary file over target. With POSIX semantics
// (Windows 10 1607 and later) a reader that has the target open does not
// stand in the way; elsewhere the plain rename fails while it is open, so
// it is tried again for up to 2 s. A reader in a loop leaves the file closed
// only for moments, so the tries follow each other closely: a millisecond
// apart, the shortest sleep there is. Each try is a few system calls, and
// the writer holds the record lock meanwhile, which other updates wait for.
DWORD rename_over(HANDLE temp_file, const fs::path& temp, const fs::path& target) {
    const std::wstring& name = target.native();
    std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = rename_replace_if_exists | rename_posix_semantics;
    info->root_directory = nullptr;
    info->file_name_length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->file_name);
    bool posix = true;
    const DWORD deadline = GetTickCount() + 2000;
    for (;;) {
        DWORD error = ERROR_SUCCESS;
        if (posix) {
            if (!SetFileInformationByHandle(temp_file, rename_info_ex, info, static_cast<DWORD>(buffer.size()))) {
                error = GetLastError();
            }
            // Older systems and other file systems do not know the call.
            if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
                error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED) {
                posix = false;
                continue;
            }
        } else if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            error = GetLastError();
        }
        if (error == ERROR_SUCCESS || !busy(error) || static_cast<LONG>(GetTickCount() - deadline) >= 0) {
            return error;
        }
        Sleep(1);
    }
}

// A writer killed before its rename leaves its temporary file behind. Each
// writer keeps its file open without sharing it for reading or writing
// until the rename, and a handle goes with its process; so a file that can
// be opened with no sharing at all has no writer left, however old it is.
void remove_abandoned_temps(const fs::path& target) {
    fs::path pattern = target;
    pattern += L".tmp-*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        const fs::path temp = target.parent_path() / found.cFileName;
        Handle abandoned(CreateFileW(temp.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

namespace {

// The attributes a replaced file keeps, as ReplaceFileW keeps them; the
// others describe the file's storage or are refused before the save.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Whether the access list is the file's own: protected from inheritance, or
// with an entry given to the file itself. One made only of inherited entries
// comes again from the directory, which the temporary file shares.
bool own_access_list(const ACL* dacl, SECURITY_DESCRIPTOR_CONTROL control) {
    if (dacl == nullptr || (control & SE_DACL_PROTECTED)) return true;
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* ace = nullptr;
        if (GetAce(const_cast<ACL*>(dacl), index, &ace) &&
            !(static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERITED_ACE)) {
            return true;
        }
    }
    return false;
}

// Gives the temporary file the access list of the file it replaces, before
// anything is written to it, as a POSIX save keeps mode and owner: a user
// who restricted settings.json to themselves keeps the restriction. The
// owner is not copied: that takes a privilege, as chown does. Where the old
// list cannot be read or given, the file keeps what the directory gives it:
// the list is set through a handle of its own, which takes no part in
// sharing, so the save never fails for want of that access.
void copy_access_list(const fs::path& from, const fs::path& to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || !own_access_list(dacl, control)) return;
    // Inherited entries in the list are dropped and taken from the directory
    // anew, unless the list is protected.
    const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                           : UNPROTECTED_DACL_SECURITY_INFORMATION;
    SetNamedSecurityInfoW(const_cast<wchar_t*>(to.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance,
                          nullptr, nullptr, dacl, nullptr);
}

// Named streams go with the file as ReplaceFileW takes them: the
// Zone.Identifier a browser adds, a tool's own. A stream that cannot be
// copied is left behind rather than failing the save.
void copy_named_streams(const fs::path& from, const fs::path& to) {
    WIN32_FIND_STREAM_DATA stream;
    HANDLE search = FindFirstStreamW(from.c_str(), FindStreamInfoStandard, &stream, 0);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // ":name:$DATA"; the unnamed "::$DATA" is the content itself.
        const std::wstring name = stream.cStreamName;
        if (name.starts_with(L"::")) continue;
        fs::path source = from;
        source += name;
        fs::path copy = to;
        copy += name;
        auto bytes = read_file(source);
        if (!bytes) continue;
        Handle out(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (out && !write_all(out.get(), *bytes)) FlushFileBuffers(out.get());
    } while (FindNextStreamW(search, &stream));
    FindClose(search);
}

}  // namespace

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view content,
                                                  const std::function<bool()>& unchanged) {
    const fs::path target = win32::long_form(final_path(path));
    const DWORD old = GetFileAttributesW(target.c_str());
    const bool replacing = old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY);
    if (replacing && (old & FILE_ATTRIBUTE_READONLY)) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    const DWORD attributes = replacing && (old & kept_attributes) ? old & kept_attributes : FILE_ATTRIBUTE_NORMAL;
    Handle file;
    fs::path base = target;
    base += L".tmp-";
    // Shared for deletion only, which the fallback rename needs: it marks
    // the file as in use until the rename (see remove_abandoned_temps).
    auto temp = create_unique(base, [&](const fs::path& candidate) {
        file = Handle(CreateFileW(candidate.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, attributes, nullptr));
        return static_cast<bool>(file);
    });
    if (!temp) return std::unexpected(temp.error());
    if (replacing) copy_access_list(target, *temp);

    std::error_code error = write_all(file.get(), content);
    if (!error && replacing) copy_named_streams(target, *temp);
    if (!error && !FlushFileBuffers(file.get())) error = win32::last_error();
    if (!error && unchanged && !unchanged()) error = std::make_error_code(std::errc::operation_canceled);
    if (!error) {
        if (DWORD renamed = rename_over(file.get(), *temp, target); renamed != ERROR_SUCCESS) {
            error = win32::error(renamed);
        }
    }
    file.reset();
    if (error) {
        DeleteFileW(temp->c_str());
        return std::unexpected(error);
    }
    remove_abandoned_temps(target);
    return {};
}

std::expected<void, std::error_code> link_file(const fs::path& from, const fs::path& to) {
    if (!CreateHardLinkW(win32::long_form(to).c_str(), win32::long_form(from).c_str(), nullptr)) {
        return std::unexpected(win32::last_error());
    }
    return {};
}

std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target
    // exists, for files and directories alike.
    if (!MoveFileExW(win32::long_form(from).c_str(), win32::long_form(to).c_str(), 0)) {
        return std::unexpected(win32::last_error());
    }
    return {};
}

std::expected<fs::path, std::error_code> make_temp_dir(std::string_view prefix) {
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error) / win32::widen(prefix);
    if (error) return std::unexpected(error);
    return create_unique(base, [](const fs::path& candidate) {
        return CreateDirectoryW(win32::long_form(candidate).c_str(), nullptr) != 0;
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
        const std::wstring native = win32::long_form(path).native();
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

namespace {

// The lock files this process holds, by handle, under their long form: the
// tree watch asks whether one is being deleted.
class HeldLocks {
public:
    static HeldLocks& instance() {
        // Never destroyed: a lock may still be held while the process ends.
        static HeldLocks* held = new HeldLocks;
        return *held;
    }
    void add(HANDLE file, fs::path path) {
        std::lock_guard lock(mutex_);
        locks_.emplace_back(file, std::move(path));
    }
    void remove(HANDLE file) {
        std::lock_guard lock(mutex_);
        std::erase_if(locks_, [&](const auto& held) { return held.first == file; });
    }
    bool deleted_below(const fs::path& dir) {
        const std::wstring base = win32::long_form(dir).native();
        std::lock_guard lock(mutex_);
        for (const auto& [file, path] : locks_) {
            const std::wstring& name = path.native();
            if (name.size() <= base.size() || name[base.size()] != L'\\' ||
                CompareStringOrdinal(name.data(), static_cast<int>(base.size()), base.data(),
                                     static_cast<int>(base.size()), TRUE) != CSTR_EQUAL) {
                continue;
            }
            FILE_STANDARD_INFO standard{};
            if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) &&
                standard.DeletePending) {
                return true;
            }
            // Where the system does not tell, opening the name does: a file
            // pending deletion refuses every open.
            Handle again(CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!again) {
                const DWORD error = GetLastError();
                if (error == ERROR_ACCESS_DENIED || missing(error)) return true;
            }
        }
        return only_locks_in(base);
    }

private:
    // Some systems (Wine among them) show nothing of a deletion pending: the
    // file stays open and listed as before. A directory left with nothing
    // but lock files this process holds was emptied by someone else, as no
    // program that uses it would, and is as good as deleted.
    bool only_locks_in(const std::wstring& dir) const {
        if (locks_.empty()) return false;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return false;
        bool locks_only = true;
        bool any = false;
        do {
            const std::wstring_view name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring entry = dir + L"\\" + found.cFileName;
            any = true;
            locks_only = std::any_of(locks_.begin(), locks_.end(), [&](const auto& held) {
                const std::wstring& path = held.second.native();
                return path.size() == entry.size() &&
                       CompareStringOrdinal(path.data(), static_cast<int>(path.size()), entry.data(),
                                            static_cast<int>(entry.size()), TRUE) == CSTR_EQUAL;
            });
        } while (locks_only && FindNextFileW(search, &found));
        FindClose(search);
        return any && locks_only;
    }

    std::mutex mutex_;
    std::vector<std::pair<HANDLE, fs::path>> locks_;
};

}  // namespace

bool win32::held_lock_deleted_below(const fs::path& dir) { return HeldLocks::instance().deleted_below(dir); }

std::expected<FileLock, std::error_code> FileLock::acquire(const fs::path& path,
                                                          std::chrono::milliseconds wait) {
    const fs::path long_path = win32::long_form(path);
    // A link in the lock file's place is opened itself, never followed, so
    // nothing elsewhere is created or locked.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    Handle file(CreateFileW(long_path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, flags, nullptr));
    // A lock needs only read access: a lock file another user made, which
    // this one may only read, is locked all the same.
    if (!file && GetLastError() == ERROR_ACCESS_DENIED) {
        file = Handle(CreateFileW(long_path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, flags, nullptr));
    }
    if (!file) return std::unexpected(win32::last_error());
    // A lock belongs to the handle, so two handles in one process exclude
    // each other as two processes do.
    auto try_lock = [&]() -> std::expected<bool, std::error_code> {
        OVERLAPPED whole_file{};
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole_file)) {
            return true;
        }
        if (GetLastError() == ERROR_LOCK_VIOLATION) return false;
        return std::unexpected(win32::last_error());
    };
    if (auto locked = wait_for_lock(try_lock, wait); !locked) return std::unexpected(locked.error());
    HeldLocks::instance().add(file.get(), long_path);
    return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

namespace {

// Windows' byte-range locks stop others reading the bytes they cover, so the
// holder's text at the start of the file stays readable only under a lock
// far beyond it. The range lies within acquire()'s whole-file one, so the
// two kinds of lock still exclude each other.
OVERLAPPED holder_range() {
    OVERLAPPED at{};
    at.OffsetHigh = 0x4000'0000;  // 2^62
    return at;
}

}  // namespace

std::expected<FileLock, std::error_code> FileLock::try_acquire(const fs::path& path, std::string_view holder) {
    const fs::path long_path = win32::long_form(path);
    // Shared for deletion, so that deleting the tree marks the file, which
    // the tree watch then sees, instead of failing on it.
    Handle file(CreateFileW(long_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(win32::last_error());
    OVERLAPPED at = holder_range();
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (GetLastError() == ERROR_LOCK_VIOLATION) {
            return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::unexpected(win32::last_error());
    }
    // A holder that died left its own text; the lock it held went with it.
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return std::unexpected(win32::last_error());
    if (std::error_code error = write_all(file.get(), holder)) return std::unexpected(error);
    if (!SetEndOfFile(file.get())) return std::unexpected(win32::last_error());
    HeldLocks::instance().add(file.get(), long_path);
    return FileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

// Windows lists no process's locks, and a byte-range lock is no flag
// others can read: a shared lock on the holder's byte is the only question
// it answers.
std::expected<bool, std::error_code> FileLock::is_held(const fs::path& path) {
    Handle file(CreateFileW(win32::long_form(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        if (missing(GetLastError())) return false;
        return std::unexpected(win32::last_error());
    }
    OVERLAPPED at = holder_range();
    if (!LockFileEx(file.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        if (GetLastError() == ERROR_LOCK_VIOLATION) return true;
        return std::unexpected(win32::last_error());
    }
    UnlockFileEx(file.get(), 0, 1, 0, &at);
    return false;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }

FileLock::~FileLock() {
    if (handle_ == 0) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    HeldLocks::instance().remove(file);
    // Closing the handle would let go as well, but the system may take its
    // time over that. The lock is on one of the two ranges, by how it was
    // taken; unlocking the other one fails and changes nothing.
    OVERLAPPED whole_file{};
    if (!UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole_file)) {
        OVERLAPPED at = holder_range();
        UnlockFileEx(file, 0, 1, 0, &at);
    }
    CloseHandle(file);
}

}  // namespace qev::platform
