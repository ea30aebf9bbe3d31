// What the unit tests share: private temporary directories, environment
// changes that undo themselves, and fake_git put first on PATH as "git".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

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

// The runs a fake git logged to $FAKE_GIT_LOG, each as its list of arguments.
std::vector<std::vector<std::string>> logged_runs(const std::filesystem::path& log);

// A bare remote and two clones of it in a private directory, with git's own
// configuration and the tool's home (QEV_HOME) kept inside it. create() needs
// a real git; the environment is private from construction on.
class GitSandbox {
public:
    GitSandbox();
    // The remote with one commit on `branch`, cloned as `a` and `b`.
    void create();

    static platform::Finished run(const std::filesystem::path& dir, std::vector<std::string> args);
    // Runs git, throwing when it fails; its output without the final line feed.
    static std::string git(const std::filesystem::path& dir, std::vector<std::string> args);
    static void commit(const std::filesystem::path& dir, const std::string& file,
                       const std::string& content, const std::string& message);

    TempDir root;
    std::filesystem::path qev_home_dir = root / "qev-home";
    std::filesystem::path remote = root / "remote.git";
    std::filesystem::path a = root / "a";
    std::filesystem::path b = root / "b";
    std::string branch;

private:
    ScopedEnv qev_home_;
    ScopedEnv home_;
    ScopedEnv xdg_;
    ScopedEnv no_system_;
    ScopedEnv global_;
};

// Windows starts no shell script as a program and names no home directory
// beyond LOCALAPPDATA and USERPROFILE; tests that rely on either skip there.
#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

}  // namespace qev::test
