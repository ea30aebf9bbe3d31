// Starting a tree watch on a large work tree (20,000 directories, 100,000
// files by default): the memory it keeps and how long it takes, against a
// bare walk of the same directories that lists them without watching.
//
// usage: tree_watch_bench [--dirs=N] [--files=N] [--tree=DIR] [benchmark options]
// With --tree, the tree is built in DIR when DIR does not exist yet, and
// kept for the next run.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paired.hpp"
#include "platform/platform.hpp"
#include "platform/tree_watch.hpp"

namespace {

namespace fs = std::filesystem;
using qev::platform::TreeWatch;
using qev::platform::WatchSpec;

fs::path tree_root;

// 20 top directories with the rest spread below them, five files in each
// lower one: a large source tree's shape, flattened.
void build_tree(const fs::path& root, int dirs, int files) {
    const int top = 20;
    const int below = (dirs - top) / top;
    const int per_dir = files / (top * below);
    for (int t = 0; t < top; ++t) {
        for (int b = 0; b < below; ++b) {
            fs::path dir = root / ("module" + std::to_string(t)) / ("package" + std::to_string(b));
            fs::create_directories(dir);
            for (int f = 0; f < per_dir; ++f) std::ofstream(dir / ("source" + std::to_string(f) + ".cpp")) << "x";
        }
    }
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return -1;
}

// What the watch does minus the watching: open, list, descend.
std::size_t walk(std::string& path) {
    std::size_t count = 1;
    std::vector<std::string> children;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (listing == nullptr) return count;
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (entry->d_type == DT_DIR && name != "." && name != "..") children.emplace_back(name);
    }
    ::closedir(listing);
    const std::size_t length = path.size();
    for (const auto& child : children) {
        path += '/';
        path += child;
        count += walk(path);
        path.resize(length);
    }
    return count;
}

WatchSpec spec() {
    WatchSpec spec;
    spec.tree = tree_root;
    spec.skip = {".git"};
    return spec;
}

void BM_StartAgainstBareWalk(benchmark::State& state) {
    bench::alternate(
        state, "start",
        [] {
            auto watch = TreeWatch::start(spec(), {});
            benchmark::DoNotOptimize(watch);
        },
        "walk",
        [] {
            std::string path = tree_root.native();
            benchmark::DoNotOptimize(walk(path));
        });
}
BENCHMARK(BM_StartAgainstBareWalk)->Iterations(10)->Unit(benchmark::kMillisecond);

// Takes --name=VALUE out of the arguments, leaving the benchmark's own.
std::string option(int& argc, char** argv, std::string_view name, std::string fallback) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.starts_with(name)) {
            std::string value(arg.substr(name.size()));
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            return value;
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int dirs = std::stoi(option(argc, argv, "--dirs=", "20000"));
    const int files = std::stoi(option(argc, argv, "--files=", "100000"));
    const std::string kept = option(argc, argv, "--tree=", "");
    std::optional<qev::platform::TempDir> temp;
    if (kept.empty()) {
        auto made = qev::platform::TempDir::create("qev-tree-watch-bench-");
        if (!made) return 2;
        temp.emplace(std::move(*made));
        tree_root = temp->path() / "work";
    } else {
        tree_root = fs::absolute(kept);
    }
    if (!fs::exists(tree_root)) build_tree(tree_root, dirs, files);
    std::string path = tree_root.native();
    const std::size_t walked = walk(path);

    // The first start in the process, so nothing freed before hides what it keeps.
    const long before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    auto watch = TreeWatch::start(spec(), {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const long after = status_kib("VmRSS:");
    if (!watch) return 2;
    std::printf("tree: %zu directories, %d files; first start %.0f ms; resident %ld KiB before, %ld KiB after "
                "(+%ld KiB), peak %ld KiB%s\n",
                walked, files, ms, before, after, after - before, status_kib("VmHWM:"),
                watch->incomplete() ? " (incomplete)" : "");
    watch = std::unexpected(std::error_code());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
