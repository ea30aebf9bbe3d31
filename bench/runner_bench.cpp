// run_git against the least a caller could do with the same child: spawn it
// with both pipes, drain, wait; the same against posix_spawnp in hosts of
// 10 MiB, 1 GiB and 4 GiB. Also the time a call past its limit takes
// beyond the limit, and the CPU the calling process spends while git runs.
//
// The git here is the tests' fake_git, put first on PATH, so that what is
// measured is the runner and not git.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "paired.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Spawn cost ----------------------------------------------------------------

void BM_RunGitVersion(benchmark::State& state) {
    const std::vector<std::string> args{"--version"};
    for (auto _ : state) {
        auto result = qev::run_git(args, std::nullopt, 30s);
        if (!result) state.SkipWithError("run_git failed");
        benchmark::DoNotOptimize(result);
    }
}

// The platform layer alone: spawn with both pipes, drain both, wait. No
// watchdog, no decoding.
void BM_SpawnDrainWait(benchmark::State& state) {
    const qev::platform::Command command{.program = "git", .args = {"--version"}};
    for (auto _ : state) {
        auto child = qev::platform::Child::spawn(command);
        if (!child) state.SkipWithError("spawn failed");
        auto finished = child->wait();
        if (!finished) state.SkipWithError("wait failed");
        benchmark::DoNotOptimize(finished);
    }
}

// The two above, alternated call by call.
void BM_RunGitVersusSpawnPaired(benchmark::State& state) {
    const std::vector<std::string> args{"--version"};
    const qev::platform::Command command{.program = "git", .args = {"--version"}};
    bench::alternate(
        state, "run_git", [&] { benchmark::DoNotOptimize(qev::run_git(args, std::nullopt, 30s)); },
        "bare", [&] {
            auto child = qev::platform::Child::spawn(command);
            if (child) benchmark::DoNotOptimize(child->wait());
        });
}

// ---- Spawn cost against the floor, in hosts of three sizes ----------------------

// The least any caller must do: posix_spawnp with both output pipes, drain
// them with poll, waitpid.
void spawn_floor(char* const* argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) throw std::runtime_error("spawn failed");
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char buffer[64 * 1024];
    for (int open = 2; open > 0;) {
        ::poll(fds, 2, -1);
        for (auto& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            if (::read(fd.fd, buffer, sizeof buffer) <= 0) {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    ::waitpid(pid, nullptr, 0);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Memory the benchmark holds to make itself a host of a given size: every
// page touched, and in 4 KiB pages as a long-running host's heap mostly is.
class Ballast {
public:
    void grow_to(std::size_t resident) {
        std::size_t now = resident_bytes();
        if (now >= resident) return;
        std::size_t size = resident - now;
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::runtime_error("no memory for the host");
        ::madvise(block, size, MADV_NOHUGEPAGE);
        std::memset(block, 1, size);
        blocks_.emplace_back(block, size);
    }
    ~Ballast() {
        for (auto [block, size] : blocks_) ::munmap(block, size);
    }

private:
    std::vector<std::pair<void*, std::size_t>> blocks_;
};

Ballast ballast;

// run_git against the floor, alternated call by call, with the process grown
// to state.range(0) MiB resident first.
void BM_RunGitVersusFloorByHostSize(benchmark::State& state) {
    ballast.grow_to(static_cast<std::size_t>(state.range(0)) << 20);
    state.counters["host_resident_mib"] = static_cast<double>(resident_bytes() >> 20);
    const std::vector<std::string> args{"--version"};
    char* argv[] = {const_cast<char*>("git"), const_cast<char*>("--version"), nullptr};
    bench::alternate(
        state, "run_git", [&] { benchmark::DoNotOptimize(qev::run_git(args, std::nullopt, 30s)); },
        "floor", [&] { spawn_floor(argv); });
}

// ---- Throughput of large output ------------------------------------------------

std::string flood_size(benchmark::State& state) { return std::to_string(state.range(0)); }

void BM_RunGitLargeOutput(benchmark::State& state) {
    const std::vector<std::string> args{"flood-out", flood_size(state)};
    for (auto _ : state) {
        auto result = qev::run_git(args, std::nullopt, 300s);
        if (!result || result->size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("run_git lost output");
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The minimal loop: one pipe, a stack buffer, appended to one std::string.
void BM_PipeIntoString(benchmark::State& state) {
    const std::string size = flood_size(state);
    const std::string git = qev::platform::path_to_text(std::filesystem::path(QEV_FAKE_GIT));
    char* argv[] = {const_cast<char*>("git"), const_cast<char*>("flood-out"), const_cast<char*>(size.c_str()),
                    nullptr};
    for (auto _ : state) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe failed");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        pid_t pid = 0;
        int spawned = ::posix_spawn(&pid, git.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) state.SkipWithError("spawn failed");
        std::string out;
        char buffer[64 * 1024];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        if (out.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("lost output");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---- The limit -------------------------------------------------------------------

// How long past its limit a call takes to return, for a git that would run
// far longer: one that exits at SIGTERM (state.range(0) 0), and one that
// ignores it and waits out the grace (1).
void BM_TimeoutOvershoot(benchmark::State& state) {
    constexpr auto limit = 100ms;
    std::vector<std::string> args{"sleep", "20000"};
    if (state.range(0) == 1) args.insert(args.begin(), "ignore-term");
    std::vector<double> overshoot_ms;
    for (auto _ : state) {
        auto start = Clock::now();
        auto result = qev::run_git(args, std::nullopt, limit);
        overshoot_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start - limit).count());
        if (result.has_value() || !std::holds_alternative<qev::git_error::Timeout>(result.error())) {
            state.SkipWithError("expected a timeout");
        }
    }
    state.counters["overshoot_median_ms"] = bench::median(overshoot_ms);
    state.counters["overshoot_worst_ms"] = *std::max_element(overshoot_ms.begin(), overshoot_ms.end());
}

// ---- Waiting costs no CPU --------------------------------------------------------

double process_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// CPU of the calling process (every thread, the watchdog too; not the child)
// while git runs for two seconds.
void BM_CallerCpuWhileGitRuns(benchmark::State& state) {
    const std::vector<std::string> args{"sleep", "2000"};
    std::vector<double> cpu_ms;
    for (auto _ : state) {
        double before = process_cpu_ms();
        auto result = qev::run_git(args, std::nullopt, 30s);
        cpu_ms.push_back(process_cpu_ms() - before);
        if (!result) state.SkipWithError("run_git failed");
    }
    state.counters["caller_cpu_median_ms"] = bench::median(cpu_ms);
    state.counters["caller_cpu_worst_ms"] = *std::max_element(cpu_ms.begin(), cpu_ms.end());
}

constexpr std::int64_t flood_bytes = 256 << 20;

BENCHMARK(BM_RunGitVersion)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_SpawnDrainWait)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_RunGitVersusSpawnPaired)->UseRealTime()->Iterations(300);
BENCHMARK(BM_RunGitLargeOutput)->Arg(flood_bytes)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PipeIntoString)->Arg(flood_bytes)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(2)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimeoutOvershoot)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CallerCpuWhileGitRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// The host only grows, so these come last, smallest first: every benchmark
// before them runs in a small process.
BENCHMARK(BM_RunGitVersusFloorByHostSize)->Arg(10)->Arg(1024)->Arg(4096)->UseRealTime()->Iterations(300);

// fake_git goes first on PATH as "git", in a directory of its own.
void put_fake_git_on_path() {
    auto dir = qev::platform::make_temp_dir("qev-bench-");
    if (!dir) throw std::runtime_error("no temporary directory");
    std::filesystem::copy_file(QEV_FAKE_GIT, *dir / "git");
    std::string path = qev::platform::path_to_text(*dir);
    if (auto old = qev::platform::env_get("PATH")) path += ":" + *old;
    (void)qev::platform::env_set("PATH", path);
    static struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { qev::platform::remove_tree(dir); }
    } cleanup{*dir};
}

}  // namespace

int main(int argc, char** argv) {
    put_fake_git_on_path();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
