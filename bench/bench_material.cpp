// Timing of Material::mass_fractions for ordinary concrete (ten elements),
// the call the physics makes for every layer at every energy.
//
// Standalone; needs the core library of a CMake build (for the generated
// registry tables). From the repository root:
//   cmake -S . -B /tmp/kb -G Ninja && cmake --build /tmp/kb -j2 --target korvane_corelib
//   g++ -std=c++23 -O2 -Isrc bench/bench_material.cpp /tmp/kb/libkorvane_corelib.a -o /tmp/bench_material
//   /tmp/bench_material
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "composition.hpp"
#include "material.hpp"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

volatile double g_sink = 0.0;

struct Timing {
    double best, median;  // ns per call
};

// Time per call of fn over `reps` runs of `calls` calls each: the best run
// (least disturbed by other load on the machine) and the median run.
template <class F>
Timing ns_per_call(int reps, int calls, F&& fn) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < calls; ++i) fn();
        t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls);
    }
    std::sort(t.begin(), t.end());
    return {t.front(), t[t.size() / 2]};
}

void report(const char* what, Timing t) { std::printf("%-38s %8.0f ns/call (median %.0f)\n", what, t.best, t.median); }

// NBS 03 ordinary concrete, mass fractions; 2.3 g/cm^3.
const std::vector<std::pair<std::string, double>> kConcrete = {
    {"H", 0.008485}, {"C", 0.050064}, {"O", 0.473483}, {"Mg", 0.024183}, {"Al", 0.036063},
    {"Si", 0.1451},  {"S", 0.00297},  {"K", 0.001697}, {"Ca", 0.246924}, {"Fe", 0.011031},
};

// The same result obtained by expanding every key afresh on each call, for
// comparison with the keys expanded once at construction.
NuclideFractions expand_every_call(const std::vector<std::pair<std::string, double>>& comp) {
    Expansion work;
    for (const auto& [key, f] : comp) {
        auto e = expand_entry(key);
        double s = 0.0;
        for (const auto& [n, w] : *e) s += w;
        for (auto& [n, w] : *e) work.emplace_back(std::move(n), (f * w) / s);
    }
    double t = 0.0;
    for (const auto& [n, v] : work) t += v;
    for (auto& [n, v] : work) v /= t;
    return merge_nuclides(std::move(work));
}

}  // namespace

int main() {
    auto concrete = Material::create(kConcrete, "mass", 2.3);
    if (!concrete) return 1;
    const auto check = concrete->mass_fractions();
    std::printf("concrete: %zu keys, %zu nuclides\n", kConcrete.size(), check->size());
    if (expand_every_call(kConcrete) != *check) std::printf("WARNING: results differ\n");

    report("mass_fractions (concrete)",
           ns_per_call(201, 1000, [&] { g_sink = g_sink + (*concrete->mass_fractions())[0].second; }));
    report("  same, keys expanded on every call",
           ns_per_call(101, 200, [&] { g_sink = g_sink + expand_every_call(kConcrete)[0].second; }));
    report("Material::create (concrete)",
           ns_per_call(101, 200, [&] { g_sink = g_sink + Material::create(kConcrete, "mass", 2.3)->density(); }));
    auto water = Material::create({{"H2O", 1.0}}, "mass", 1.0);
    report("volume_mix (concrete + water)", ns_per_call(101, 200, [&] {
               g_sink = g_sink + Material::volume_mix(*concrete, *water, 0.9, 0.1)->density();
           }));
    return 0;
}
