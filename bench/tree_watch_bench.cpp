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
#include <ctime>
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

// What the watch does minus the watching: open, list with getdents64,
// descend.
std::size_t walk(std::string& path) {
    static char buffer[32 * 1024];
    std::size_t count = 1;
    std::vector<std::string> children;
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return count;
    for (ssize_t got; (got = ::getdents64(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            std::string_view name(entry->d_name);
            if (entry->d_type == DT_DIR && name != "." && name != "..") children.emplace_back(name);
        }
    }
    ::close(fd);
    const std::size_t length = path.size();
    for (const auto& child : children) {
        path += '/';
        path += child;
        count += walk(path);
        path.resize(length);
    }
    return count;
}

double cpu_ms() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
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
    const double cpu_before = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    auto watch = TreeWatch::start(spec(), {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_ms() - cpu_before;
    const long after = status_kib("VmRSS:");
    if (!watch) return 2;
    std::printf("tree: %zu directories, %d files; first start %.0f ms (%.0f ms of CPU); resident %ld KiB before, "
                "%ld KiB after (+%ld KiB), peak %ld KiB%s\n",
                walked, files, ms, cpu, before, after, after - before, status_kib("VmHWM:"),
                watch->incomplete() ? " (incomplete)" : "");
    watch = std::unexpected(std::error_code());

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
