// The verification program's own toolbox around the library under test: the
// probe that tells whether git can be used at all, the guard that points the
// tool's home directory at the case's workspace, and small git fixtures that
// build and inspect real repositories. The fixtures start git directly, not
// through the library's runner and without a time limit, and never return an
// error: every failure ends the case with a Stop.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qev::roundtrip {

// Ends the case. The case runner reports it as a failure showing what().
class Stop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether `git --version` starts and exits with 0.
bool git_available();

// Points QEV_HOME at the workspace for the guard's lifetime. restore() puts
// the previous value back, or removes the variable when it was unset or not
// valid Unicode, and stops the case if that fails. A guard still armed when
// it goes (the case is already stopping) restores on a best-effort basis.
class HomeEnvGuard {
public:
    static constexpr const char* variable = "QEV_HOME";

    explicit HomeEnvGuard(const std::filesystem::path& workspace);
    ~HomeEnvGuard();
    HomeEnvGuard(const HomeEnvGuard&) = delete;
    HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;

    void restore();

private:
    std::expected<void, std::error_code> put_back() const;

    std::optional<std::string> previous_;
    bool armed_ = true;
};

// Committer identity of every fixture commit and every clone.
inline constexpr std::string_view fixture_name = "qev-test";
inline constexpr std::string_view fixture_email = "qev-test@example.invalid";

// One finished git process, its output as raw bytes.
struct GitOutcome {
    int status = 0;  // exit code
    // Underscored because <cstdio> may define stdout and stderr as macros.
    std::string stdout_;
    std::string stderr_;
    [[nodiscard]] bool success() const { return status == 0; }
};

using GitArgs = std::vector<std::string>;

// `git -C dir args...` with empty standard input and both outputs captured.
GitOutcome git_in(const std::filesystem::path& dir, const GitArgs& args);
void git_ok(const std::filesystem::path& dir, const GitArgs& args);
// Standard output, decoded and trimmed of white space.
std::string git_stdout(const std::filesystem::path& dir, const GitArgs& args);

// The branch HEAD names, also when it has no commit yet.
std::string current_branch(const std::filesystem::path& dir);

// A bare repository whose first branch is "main" where git supports choosing
// it, and git's own default elsewhere.
void init_bare_repo(const std::filesystem::path& path);
// A clone whose local configuration carries the fixture identity.
void clone_repo(const std::filesystem::path& source, const std::filesystem::path& destination);
// Writes one file, commits it alone and returns the short hash of the commit.
std::string commit_file(const std::filesystem::path& dir, const std::string& file_name,
                        std::string_view contents, const std::string& message);
// The file's text with every CR LF turned into LF; empty when unreadable.
std::string read_normalized(const std::filesystem::path& path);

}  // namespace qev::roundtrip
