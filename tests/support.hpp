// What the unit tests share: private temporary directories, environment
// changes that undo themselves, and fake_git put first on PATH as "git".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) an environment variable and puts the
// previous state back on destruction.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A directory holding "git" as a link to fake_git, put first on PATH (or,
// with only = true, as the whole PATH) while the object lives.
class FakeGitOnPath {
public:
    explicit FakeGitOnPath(bool only = false);
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view content);

// Whether a real git can be started from PATH.
bool real_git_available();

// Windows starts no shell script as a program and names no home directory
// beyond LOCALAPPDATA and USERPROFILE; tests that rely on either skip there.
#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

}  // namespace qev::test
