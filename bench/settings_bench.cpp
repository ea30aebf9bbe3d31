// What recording one outcome costs beyond the durable write it cannot avoid:
// record_sync_outcome (lock, load, parse, change, render, write, flush, the
// check that the file is still the one read, rename) on a settings.json
// holding about 100 KiB of other members, against writing and renaming the
// same bytes with the same flush. The paired run gives the ratio; the
// separate runs show each side's CPU.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/settings_json.hpp"
#include "common/settings_store.hpp"
#include "common/sync.hpp"
#include "paired.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::size_t other_members_size = 100 * 1024;

// Members of the kinds other parts of the tool keep: short texts, numbers,
// flags, lists and nested objects, rendered once for every benchmark.
const std::string& other_members() {
    static const std::string text = [] {
        ordered_json settings = ordered_json::object();
        std::size_t size = 0;
        for (int i = 0; size < other_members_size; ++i) {
            std::string n = std::to_string(i);
            ordered_json member = {
                {"path", "/home/someone/projects/project-" + n + "/notes \"draft\" \xC3\xA9"},
                {"opened", 1700000000 + i},
                {"zoom", 1.25},
                {"pinned", i % 2 == 0},
                {"recent", {"a.txt", "b.md", "c/d.json"}},
            };
            // Its size one level deeper (two more spaces on each line after
            // the first), with ",\n  \"project_N\": " before it.
            const std::string rendered = member.dump(2);
            size += rendered.size() + 2 * static_cast<std::size_t>(std::count(rendered.begin(), rendered.end(), '\n')) +
                    n.size() + 16;
            settings["project_" + n] = std::move(member);
        }
        return settings.dump(2);
    }();
    return text;
}

struct Home {
    Home() {
        auto made = qev::platform::make_temp_dir("qev-bench-");
        if (!made) throw std::system_error(made.error(), "temporary directory");
        dir = *made;
        if (!qev::platform::env_set("QEV_HOME", dir.string())) throw std::runtime_error("QEV_HOME");
        if (!qev::platform::replace_file(dir / "settings.json", other_members())) {
            throw std::runtime_error("settings.json");
        }
        qev::record_sync_outcome(qev::GitResult("ok"));
    }
    ~Home() { qev::platform::remove_tree(dir); }
    fs::path dir;
};

const qev::GitResult timeout = std::unexpected(qev::GitError(qev::git_error::Timeout{}));

void record_sync_outcome(benchmark::State& state) {
    Home home;
    for (auto _ : state) qev::record_sync_outcome(timeout);
    state.counters["bytes"] = static_cast<double>(fs::file_size(home.dir / "settings.json"));
}
BENCHMARK(record_sync_outcome)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void write_and_rename(benchmark::State& state) {
    Home home;
    auto bytes = qev::platform::read_file(home.dir / "settings.json");
    if (!bytes) throw std::runtime_error("settings.json");
    for (auto _ : state) {
        if (!qev::platform::replace_file(home.dir / "settings.json", *bytes)) state.SkipWithError("write");
    }
    state.counters["bytes"] = static_cast<double>(bytes->size());
}
BENCHMARK(write_and_rename)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void paired(benchmark::State& state) {
    Home home;
    auto bytes = qev::platform::read_file(home.dir / "settings.json");
    if (!bytes) throw std::runtime_error("settings.json");
    bench::alternate(
        state, "record", [] { qev::record_sync_outcome(timeout); },
        "write", [&] { (void)qev::platform::replace_file(home.dir / "settings.json", *bytes); });
}
BENCHMARK(paired)->Unit(benchmark::kMicrosecond)->MinTime(6.0);

}  // namespace

BENCHMARK_MAIN();
