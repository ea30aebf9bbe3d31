// The frame around the round-trip case: one case at a time per process, a
// skip when git cannot be used, and a private workspace that the tool's home
// directory points at while the scenario runs and that is gone afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

namespace qev::roundtrip {

inline constexpr std::string_view skip_line = "skip sync_pull_push_round_trip: git not on PATH\n";

// A process-wide lock per name. Cases that change QEV_HOME or own a
// workspace hold the one named "" so they never overlap.
std::mutex& named_lock(std::string_view name);

using Scenario = std::function<void(const std::filesystem::path& workspace)>;

// Runs the scenario inside the frame. Afterwards, also when the scenario
// stops, QEV_HOME is restored, then the workspace removed, then the lock
// released. Without a usable git the skip line goes to standard error and
// the case passes without touching anything.
void run_case(const Scenario& scenario);

// Stops the case unless found equals expected, showing both: found first,
// then expected, texts in quoted form.
void check_equal(std::string_view found, std::string_view expected, std::string_view message);
void check_equal(std::uint64_t found, std::uint64_t expected, std::string_view message);

}  // namespace qev::roundtrip
