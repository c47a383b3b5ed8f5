#include "secondary_gamma.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "data.hpp"
#include "nuclide_data.hpp"

namespace korvane {
namespace {

// Photon optical depth from the mid-plane of emitting layer i to the outer
// surface at photon energy e: half of layer i, then every layer beyond, in
// that order. With `strict`, the first failing cross-section is returned (the
// rule for discrete lines); otherwise a failing layer adds nothing (the rule
// for continuum bins).
Result<double> photon_depth(std::span<const Layer> layers, std::size_t i, double e, XsCache& cache, bool strict) {
    double tau = 0.0;
    {
        auto s = cache.macro_xs(i, Particle::Photon, e);
        if (s) {
            tau = layers[i].thickness * *s / 2.0;
        } else if (strict) {
            return fail(s.error());
        }
    }
    for (std::size_t j = i + 1; j < layers.size(); ++j) {
        auto s = cache.macro_xs(j, Particle::Photon, e);
        if (s) {
            tau += layers[j].thickness * *s;
        } else if (strict) {
            return fail(s.error());
        }
    }
    return tau;
}

}  // namespace

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup, double energy,
                                                                  XsCache* cache) {
    // A NaN energy is refused like a non-positive one.
    if (!(energy > 0.0)) return fail(CalcError::invalid_energy(energy));
    std::optional<XsCache> local;
    if (!cache) cache = &local.emplace(layers);

    double outer = 0.0;
    for (const Layer& l : layers) outer += l.thickness;

    auto flux = calculate_uncollided_flux(layers, Particle::Neutron, neutron_buildup, energy, cache);
    if (!flux) return fail(flux.error());
    auto h_n = get_dose_coefficient(Particle::Neutron, geometry, energy);
    if (!h_n) return fail(h_n.error());

    // Neutron optical depth at the inner boundary of each layer.
    std::vector<double> tau_in(layers.size() + 1, 0.0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto s = cache->macro_xs(i, Particle::Neutron, energy);
        if (!s) return fail(s.error());
        tau_in[i + 1] = tau_in[i] + layers[i].thickness * *s;
    }

    const double neutron_dose = flux->flux * *h_n * kPicoSievert;

    double photon_dose = 0.0;
    double r_in = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& layer = layers[i];
        const double t = layer.thickness;
        const double r_here = r_in;
        r_in += t;
        if (!layer.material) continue;

        auto fractions = cache->fractions(i);
        if (!fractions) return fail(fractions.error());
        const double rho = layer.material->density();

        // Collapse the shell onto its mid-radius.
        auto sigma_n = cache->macro_xs(i, Particle::Neutron, energy);
        if (!sigma_n) return fail(sigma_n.error());
        const double u = tau_in[i] + t * *sigma_n / 2.0;
        const double b = neutron_buildup.evaluate(u);
        const double r_m = r_here + t / 2.0;
        const double phi_m = b * std::exp(-u) / (kFourPi * (r_m * r_m));
        const double volume = kFourPi * (r_m * r_m) * t;
        const double d = outer - r_m;
        const double g = 1.0 / (kFourPi * (d * d));

        for (const auto& [nuclide, w] : **fractions) {
            const double* mass = find_atomic_mass(nuclide);
            if (!mass) return fail(atomic_mass(nuclide).error());
            const double n_k = rho * w * kAvogadro / *mass;
            // Common left part of every term of this nuclide: g·V·φ_m·N_k.
            const double lead = g * volume * phi_m * n_k;

            const GammaRecord* rec = lookup_gamma_nuclide(nuclide);
            if (!rec) continue;

            for (const auto& [e_gamma, sigma] : gamma_lines_of(rec, energy)) {
                auto tau = photon_depth(layers, i, e_gamma, *cache, true);
                if (!tau) return fail(tau.error());
                auto h = get_dose_coefficient(Particle::Photon, geometry, e_gamma);
                if (!h) continue;
                photon_dose += lead * sigma * kBarn * std::exp(-*tau) * *h * kPicoSievert;
            }

            for (const GammaContinuum& c : gamma_continuum_of(rec, energy)) {
                const auto& e = c.photon_energies;
                const auto& v = c.values;
                if (e.size() < 2) continue;
                for (std::size_t j = 0; j + 1 < e.size(); ++j) {
                    const double de = e[j + 1] - e[j];
                    if (de <= 0.0) continue;
                    const double e_m = (e[j] + e[j + 1]) / 2.0;
                    if (e_m <= 0.0) continue;
                    const double tau = *photon_depth(layers, i, e_m, *cache, false);
                    auto h = get_dose_coefficient(Particle::Photon, geometry, e_m);
                    if (!h) continue;
                    photon_dose += lead * c.production_xs * kBarn * de * (v[j] + v[j + 1]) / 2.0 *
                                   std::exp(-tau) * *h * kPicoSievert;
                }
            }
        }
    }

    SecondaryGammaResult res;
    res.neutron_dose = neutron_dose;
    res.secondary_photon_dose = photon_dose;
    res.total_dose = neutron_dose + photon_dose;
    res.total_distance_cm = outer;
    res.source_strength = 1.0;
    return res;
}

}  // namespace korvane
