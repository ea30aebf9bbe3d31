// A host that embeds the runner and dies in the middle of a call: it runs the
// git found on PATH with the script given as its arguments and a limit far
// beyond the test's patience, so only its own end can end that git.
#include <chrono>
#include <string>
#include <vector>

#include "common/git.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> script(argv + 1, argv + argc);
    auto result = qev::run_git(script, std::nullopt, std::chrono::hours(1));
    return result ? 0 : 1;
}
