#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.hpp"

namespace qev::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    auto made = platform::make_temp_dir("qev-test-");
    if (!made) throw std::system_error(made.error(), "creating a temporary directory");
    path_ = *made;
}

TempDir::~TempDir() { platform::remove_tree(path_); }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (auto current = platform::env_get(name)) previous_ = *current;
    auto changed = value ? platform::env_set(name, *value) : platform::env_unset(name);
    if (!changed) throw std::system_error(changed.error(), name);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        (void)platform::env_set(name_, *previous_);
    } else {
        (void)platform::env_unset(name_);
    }
}

FakeGitOnPath::FakeGitOnPath(bool only) {
    fs::path target = QEV_FAKE_GIT;
    fs::path link = dir_.path() / ("git" + target.extension().string());
    fs::copy_file(target, link);
    std::string path_value = platform::path_to_text(dir_.path());
    if (!only) {
        if (auto old = platform::env_get("PATH")) {
            path_value += platform::path_list_separator;
            path_value += *old;
        }
    }
    path_.emplace("PATH", path_value);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_text(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool real_git_available() {
    auto child = platform::Child::spawn({.program = "git", .args = {"--version"}});
    if (!child) return false;
    auto finished = child->wait();
    return finished && finished->success() && finished->out.starts_with("git version ");
}

}  // namespace qev::test
