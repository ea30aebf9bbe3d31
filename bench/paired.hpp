// Two ways of doing one job, timed call by call in alternation. The machines
// these run on are shared and their speed drifts by the minute; alternating
// puts the drift on both sides alike, so the ratio of the medians holds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Sets the counters <name>_median_us for each side and ratio, the first
// side's median over the second's. Each side goes first every other time.
template <class First, class Second>
void alternate(benchmark::State& state, const std::string& first_name, First&& first,
               const std::string& second_name, Second&& second) {
    std::vector<double> first_us, second_us;
    auto time_us = [](auto& call) {
        auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    };
    bool first_leads = true;
    for (auto _ : state) {
        if (first_leads) {
            first_us.push_back(time_us(first));
            second_us.push_back(time_us(second));
        } else {
            second_us.push_back(time_us(second));
            first_us.push_back(time_us(first));
        }
        first_leads = !first_leads;
    }
    state.counters[first_name + "_median_us"] = median(first_us);
    state.counters[second_name + "_median_us"] = median(second_us);
    state.counters["ratio"] = median(first_us) / median(second_us);
}

}  // namespace bench
