// run_git against the least a caller could do with the same child: spawn it
// with both pipes, drain, wait. Also the time a call past its limit takes
// beyond the limit, and the CPU the calling process spends while git runs.
//
// The git here is the tests' fake_git, put first on PATH, so that what is
// measured is the runner and not git.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
// far longer.
void BM_TimeoutOvershoot(benchmark::State& state) {
    constexpr auto limit = 100ms;
    const std::vector<std::string> args{"sleep", "20000"};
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
BENCHMARK(BM_TimeoutOvershoot)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_CallerCpuWhileGitRuns)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
