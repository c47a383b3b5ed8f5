// Timing of the coupled neutron-photon dose: a 14.1 MeV and a 2 MeV neutron
// source inside 30 cm water + 50 cm ordinary concrete + 10 cm stainless steel
// (Fe, Cr, Ni, Mn), geometry AP. Compares the routine (its memos made per call) with the planner's use
// (memos kept across calls on one stack) and with a plain evaluation that
// asks layer_macro_xs again for every line and bin. Times are per call; the
// CPU time of this thread is the steadier figure on a shared machine.
//
// Standalone; links the core library of a built tree. From the repository root:
//   cmake -S . -B /tmp/kbuild-sg -G Ninja -DKORVANE_BUILD_MODULE=OFF && cmake --build /tmp/kbuild-sg -j2
//   g++ -std=c++23 -O2 -Isrc bench/bench_secondary_gamma.cpp /tmp/kbuild-sg/libkorvane_corelib.a
//       -o /tmp/bench_secondary_gamma && /tmp/bench_secondary_gamma
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "data.hpp"
#include "material.hpp"
#include "nuclide_data.hpp"
#include "physics.hpp"
#include "secondary_gamma.hpp"

using namespace korvane;
using Clock = std::chrono::steady_clock;

namespace {

volatile double g_sink = 0.0;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Per-call times of `reps` runs: the fastest and the median wall time, and
// the median processor time of this thread (steadier when the machine is
// shared with other work).
struct Timing {
    double wall_min, wall_median, cpu_median;
};

template <class F>
Timing time_calls(int reps, F&& fn) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < reps; ++r) {
        const double c0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        fn();
        wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        cpu.push_back(thread_cpu_seconds() - c0);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    return {wall.front(), wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

std::shared_ptr<const Material> make(std::vector<std::pair<std::string, double>> comp, double density) {
    auto m = Material::create(std::move(comp), "mass", density);
    if (!m) {
        std::fprintf(stderr, "material: %s\n", m.error().message().c_str());
        return nullptr;
    }
    return std::make_shared<const Material>(std::move(*m));
}

// The routine written plainly: every photon cross-section of the emitting
// layer and of each layer beyond it is computed again for every line and bin.
Result<SecondaryGammaResult> naive(std::span<const Layer> layers, std::string_view geometry,
                                   const BuildupModel& model, double energy) {
    if (!(energy > 0.0)) return fail(CalcError::invalid_energy(energy));
    double outer = 0.0;
    for (const Layer& l : layers) outer += l.thickness;
    auto flux = calculate_uncollided_flux(layers, Particle::Neutron, model, energy);
    if (!flux) return fail(flux.error());
    auto h_n = get_dose_coefficient(Particle::Neutron, geometry, energy);
    if (!h_n) return fail(h_n.error());
    std::vector<double> tau(layers.size() + 1, 0.0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto s = layer_macro_xs(layers[i], Particle::Neutron, energy);
        if (!s) return fail(s.error());
        tau[i + 1] = tau[i] + layers[i].thickness * *s;
    }
    const double d_n = flux->flux * *h_n * kPicoSievert;
    double d_g = 0.0, r = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const double r_i = r, t = layers[i].thickness;
        r += t;
        if (!layers[i].material) continue;
        auto fractions = layers[i].material->mass_fractions();
        if (!fractions) return fail(fractions.error());
        const double rho = layers[i].material->density();
        auto s_n = layer_macro_xs(layers[i], Particle::Neutron, energy);
        if (!s_n) return fail(s_n.error());
        const double u = tau[i] + t * *s_n / 2.0;
        const double b = model.evaluate(u);
        const double r_m = r_i + t / 2.0;
        const double phi = b * std::exp(-u) / (kFourPi * (r_m * r_m));
        const double v = kFourPi * (r_m * r_m) * t;
        const double d = outer - r_m;
        const double g = 1.0 / (kFourPi * (d * d));
        for (const auto& [k, w] : *fractions) {
            auto a = atomic_mass(k);
            if (!a) return fail(a.error());
            const double n_k = rho * w * kAvogadro / *a;
            for (const auto& [e_g, sigma] : get_gamma_lines(k, energy)) {
                auto s = layer_macro_xs(layers[i], Particle::Photon, e_g);
                if (!s) return fail(s.error());
                double tau_g = t * *s / 2.0;
                for (std::size_t j = i + 1; j < layers.size(); ++j) {
                    auto sj = layer_macro_xs(layers[j], Particle::Photon, e_g);
                    if (!sj) return fail(sj.error());
                    tau_g += layers[j].thickness * *sj;
                }
                auto h = get_dose_coefficient(Particle::Photon, geometry, e_g);
                if (!h) continue;
                d_g += g * v * phi * n_k * sigma * kBarn * std::exp(-tau_g) * *h * kPicoSievert;
            }
            for (const GammaContinuum& c : get_gamma_continuum(k, energy)) {
                const auto& e = c.photon_energies;
                const auto& val = c.values;
                if (e.size() < 2) continue;
                for (std::size_t j = 0; j + 1 < e.size(); ++j) {
                    const double de = e[j + 1] - e[j];
                    if (de <= 0.0) continue;
                    const double e_m = (e[j] + e[j + 1]) / 2.0;
                    if (e_m <= 0.0) continue;
                    double tau_g = 0.0;
                    if (auto s = layer_macro_xs(layers[i], Particle::Photon, e_m)) tau_g = t * *s / 2.0;
                    for (std::size_t l = i + 1; l < layers.size(); ++l)
                        if (auto sl = layer_macro_xs(layers[l], Particle::Photon, e_m))
                            tau_g += layers[l].thickness * *sl;
                    auto h = get_dose_coefficient(Particle::Photon, geometry, e_m);
                    if (!h) continue;
                    d_g += g * v * phi * n_k * c.production_xs * kBarn * de * (val[j] + val[j + 1]) / 2.0 *
                           std::exp(-tau_g) * *h * kPicoSievert;
                }
            }
        }
    }
    return SecondaryGammaResult{d_n, d_g, d_n + d_g, outer, 1.0};
}

// Counts of what one call walks through, for the report.
struct Work {
    std::size_t nuclides = 0, lines = 0, bins = 0;
};

Work count_work(std::span<const Layer> layers, double energy) {
    Work w;
    for (const Layer& l : layers) {
        if (!l.material) continue;
        auto f = l.material->mass_fractions();
        if (!f) continue;
        for (const auto& [k, frac] : *f) {
            (void)frac;
            ++w.nuclides;
            w.lines += get_gamma_lines(k, energy).size();
            for (const auto& c : get_gamma_continuum(k, energy))
                if (c.photon_energies.size() > 1) w.bins += c.photon_energies.size() - 1;
        }
    }
    return w;
}

}  // namespace

int main() {
    const auto water = make({{"H2O", 1.0}}, 1.0);
    // Ordinary concrete (NIST), mass fractions.
    const auto concrete = make({{"H", 0.0221},
                                {"C", 0.002484},
                                {"O", 0.574930},
                                {"Na", 0.015208},
                                {"Mg", 0.001266},
                                {"Al", 0.019953},
                                {"Si", 0.304627},
                                {"K", 0.010045},
                                {"Ca", 0.042951},
                                {"Fe", 0.006435}},
                               2.3);
    const auto steel = make({{"Fe", 0.695}, {"Cr", 0.19}, {"Ni", 0.095}, {"Mn", 0.02}}, 7.93);
    if (!water || !concrete || !steel) return 1;
    const std::vector<Layer> layers{{water, 30.0}, {concrete, 50.0}, {steel, 10.0}};
    const auto buildup = BuildupModel::none();

    const DataStats s = data_stats();
    std::printf("gamma records %zu (line records %zu, lines %zu, continuum components %zu)\n", s.gamma_records,
                s.gamma_line_records, s.gamma_lines, s.gamma_continuum_components);
    std::printf("stack: 30 cm water + 50 cm ordinary concrete (2.3) + 10 cm stainless steel (7.93), geometry AP\n\n");

    int status = 0;
    for (double energy : {14.1e6, 2e6}) {
        const Work w = count_work(layers, energy);
        auto memo = calculate_secondary_photon_dose_rate(layers, "AP", buildup, energy);
        auto plain = naive(layers, "AP", buildup, energy);
        if (!memo || !plain) {
            std::fprintf(stderr, "E=%g: %s\n", energy, (!memo ? memo.error() : plain.error()).message().c_str());
            return 1;
        }
        const bool same = std::bit_cast<std::uint64_t>(memo->secondary_photon_dose) ==
                              std::bit_cast<std::uint64_t>(plain->secondary_photon_dose) &&
                          std::bit_cast<std::uint64_t>(memo->neutron_dose) ==
                              std::bit_cast<std::uint64_t>(plain->neutron_dose);
        if (!same) status = 1;

        const Timing t_memo = time_calls(41, [&] {
            auto r = calculate_secondary_photon_dose_rate(layers, "AP", buildup, energy);
            g_sink = g_sink + r->total_dose;
        });
        // The planner's way: one layer memo and one photon-side memo kept
        // across calls on the same stack.
        XsCache shared(layers);
        GammaMemo shared_photons(shared, "AP");
        const Timing t_shared = time_calls(41, [&] {
            auto r = calculate_secondary_photon_dose_rate(layers, "AP", buildup, energy, &shared, &shared_photons);
            g_sink = g_sink + r->total_dose;
        });
        const Timing t_naive = time_calls(9, [&] {
            auto r = naive(layers, "AP", buildup, energy);
            g_sink = g_sink + r->total_dose;
        });
        std::printf("E = %.4g MeV: %zu nuclides, %zu lines, %zu continuum bins\n", energy / 1e6, w.nuclides, w.lines,
                    w.bins);
        std::printf("  neutron dose %.6e Sv, secondary photon dose %.6e Sv (memoised %s naive)\n",
                    memo->neutron_dose, memo->secondary_photon_dose, same ? "==" : "!=");
        std::printf("  per call, ms:   wall min  wall median  cpu median\n");
        std::printf("    memoised    %9.3f  %11.3f  %10.3f\n", t_memo.wall_min * 1e3, t_memo.wall_median * 1e3,
                    t_memo.cpu_median * 1e3);
        std::printf("    shared memo %9.3f  %11.3f  %10.3f   (XsCache and GammaMemo kept across calls)\n",
                    t_shared.wall_min * 1e3, t_shared.wall_median * 1e3, t_shared.cpu_median * 1e3);
        std::printf("    naive       %9.3f  %11.3f  %10.3f   (%.1fx the memoised cpu time)\n\n",
                    t_naive.wall_min * 1e3, t_naive.wall_median * 1e3, t_naive.cpu_median * 1e3,
                    t_naive.cpu_median / t_memo.cpu_median);
    }
    return status;
}
