// The one way the library runs git: with a time limit, and with every
// outcome classified instead of printed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace qev {

namespace git_error {
// git could not be started; why is not kept.
struct SpawnFailed {
    bool operator==(const SpawnFailed&) const = default;
};
// The time limit passed and git was ended.
struct Timeout {
    bool operator==(const Timeout&) const = default;
};
// git ended unsuccessfully; its standard error, decoded and untrimmed.
struct Nonzero {
    // The trailing underscore is not a private-member mark: <cstdio> may
    // define stderr as a macro, which would swallow a member of that name.
    std::string stderr_;
    bool operator==(const Nonzero&) const = default;
};
// Waiting for git failed.
struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
};
}  // namespace git_error

// A closed set of failures; std::visit and std::get_if work on it as on any
// variant.
struct GitError : std::variant<git_error::SpawnFailed, git_error::Timeout, git_error::Nonzero,
                               git_error::Io> {
    using variant::variant;
};

// The diagnostic text: SpawnFailed, Timeout, Nonzero { stderr: "..." }, Io(...).
std::string to_string(const GitError& error);
std::ostream& operator<<(std::ostream& out, const GitError& error);

using GitResult = std::expected<std::string, GitError>;

// Runs git with args (no shell), optionally feeding stdin_text, and ends it
// and everything it started once time_limit has passed. Success carries the
// standard output, decoded and trimmed of white space.
GitResult run_git(std::span<const std::string> args, std::optional<std::string_view> stdin_text,
                  std::chrono::nanoseconds time_limit);

}  // namespace qev
