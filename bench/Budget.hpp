#pragma once

// Budgets: each benchmark compares its figures with budgets and says "within" or "over". A
// figure is checked as the median of its rounds, and the program exits with 1 when one is over
// (or has no figure: its benchmark failed). NIMBREL_BENCH_BUDGET sets budgets by the names the
// report prints, "name=value,name=value" ("*=value" sets every one), so that each check can be
// seen to fail against a wrong budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::bench {

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 100000 as "100,000".
inline std::string grouped(std::size_t n) {
    std::string digits = std::to_string(n);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

// A figure a round could not measure: its check is over.
inline constexpr double kNoFigure = std::numeric_limits<double>::quiet_NaN();

namespace detail {

struct Check {
    std::string what;
    double budget = 0;
    std::vector<double> rounds;
};

struct Checks {
    std::mutex mutex;
    std::vector<std::string> order;  // as first seen
    std::map<std::string, Check> byName;
};

inline Checks& checks() {
    static Checks* c = new Checks();  // outlives every benchmark thread
    return *c;
}

// NIMBREL_BENCH_BUDGET's value for `name` (or for "*"), if it names one.
inline bool overridden(std::string_view name, double& value) {
    const char* setting = std::getenv("NIMBREL_BENCH_BUDGET");
    if (setting == nullptr) {
        return false;
    }
    bool found = false;
    std::string_view rest(setting);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = item.substr(0, equals);
        if (key == name || (key == "*" && !found)) {
            value = std::strtod(std::string(item.substr(equals + 1)).c_str(), nullptr);
            found = true;
            if (key == name) {
                return true;
            }
        }
    }
    return found;
}

}  // namespace detail

// One round's figure for the check `name`: the median of its rounds must be at most `budget`.
// `what` says what the figure is, with its unit. Any thread may call it.
inline void addRound(const std::string& name, double figure, double budget,
                     const std::string& what) {
    detail::Checks& c = detail::checks();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto [at, added] = c.byName.try_emplace(name);
    if (added) {
        c.order.push_back(name);
        at->second.what = what;
        at->second.budget = budget;
        detail::overridden(name, at->second.budget);
    }
    at->second.rounds.push_back(figure);
}

// Prints every check, its median, the spread of its rounds, its budget and "within" or
// "over"; 0 when every one is within.
inline int reportBudgets() {
    detail::Checks& c = detail::checks();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.order.empty()) {
        return 0;
    }
    std::size_t width = 0;
    for (const auto& name : c.order) {
        width = std::max(width, name.size());
    }
    std::printf(
        "\nBudgets (median of the rounds; NIMBREL_BENCH_BUDGET=\"name=value\" sets one):\n");
    bool allWithin = true;
    for (const auto& name : c.order) {
        const detail::Check& check = c.byName.at(name);
        const bool measured = std::none_of(check.rounds.begin(), check.rounds.end(),
                                           [](double v) { return std::isnan(v); });
        const double figure = measured ? median(check.rounds) : kNoFigure;
        const bool within = measured && figure <= check.budget;
        allWithin = allWithin && within;
        const auto [low, high] = std::minmax_element(check.rounds.begin(), check.rounds.end());
        std::printf("  %-*s %10.4g  budget %-8.4g %-6s %s (%zu round%s", static_cast<int>(width),
                    name.c_str(), figure, check.budget, within ? "within" : "over",
                    check.what.c_str(), check.rounds.size(), check.rounds.size() == 1 ? "" : "s");
        if (measured && check.rounds.size() > 1) {
            std::printf(", %.4g to %.4g", *low, *high);
        }
        std::printf(")\n");
    }
    std::fflush(stdout);
    return allWithin ? 0 : 1;
}

// The main of a Google Benchmark program: its benchmarks, then the budgets' report.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return reportBudgets();
}

}  // namespace nimbrel::bench
