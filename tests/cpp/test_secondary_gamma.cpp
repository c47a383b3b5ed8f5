// Coupled neutron-photon dose: agreement with a plain, unmemoised evaluation,
// error order, and physical sanity on water, borated water and a hand-worked
// single line.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data.hpp"
#include "material.hpp"
#include "nuclide_data.hpp"
#include "physics.hpp"
#include "secondary_gamma.hpp"

using namespace korvane;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<const Material> material(std::vector<std::pair<std::string, double>> composition, double density,
                                         std::string mode = "mass") {
    auto m = Material::create(std::move(composition), std::move(mode), density);
    EXPECT_TRUE(m.has_value());
    return std::make_shared<const Material>(std::move(m).value());
}

Layer slab(std::shared_ptr<const Material> m, double t) { return Layer{std::move(m), t}; }
Layer void_layer(double t) { return Layer{nullptr, t}; }

std::shared_ptr<const Material> water() { return material({{"H2O", 1.0}}, 1.0); }
std::shared_ptr<const Material> concrete() {
    // Ordinary concrete (NIST), mass fractions.
    return material({{"H", 0.0221},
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
}
std::shared_ptr<const Material> steel() { return material({{"Fe", 0.98}, {"Mn", 0.01}, {"C", 0.01}}, 7.85); }
std::shared_ptr<const Material> borated_poly() { return material({{"CH2", 0.95}, {"B", 0.05}}, 0.95); }

bool have_gamma_data() { return data_stats().gamma_records > 0; }

// One term of the photon dose sum, for tests that look at where the dose
// comes from.
struct Term {
    std::string nuclide;
    double photon_energy;  // line energy or bin mid-energy, eV
    bool line;
    double dose;
};

// The routine as a plain sequence of lookups: every cross-section is asked of
// layer_macro_xs again, every accessor is called by name.
Result<SecondaryGammaResult> plain_secondary(std::span<const Layer> layers, std::string_view geometry,
                                             const BuildupModel& model, double energy,
                                             std::vector<Term>* terms = nullptr) {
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
    const double d_n = flux->flux * *h_n * 1e-12;

    double d_g = 0.0;
    double r = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const double r_i = r;
        const double t = layers[i].thickness;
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
        const double phi = b * std::exp(-u) / (4.0 * 3.141592653589793 * (r_m * r_m));
        const double v = 4.0 * 3.141592653589793 * (r_m * r_m) * t;
        const double d = outer - r_m;
        const double g = 1.0 / (4.0 * 3.141592653589793 * (d * d));
        for (const auto& [k, w] : *fractions) {
            auto a = atomic_mass(k);
            if (!a) return fail(a.error());
            const double n_k = rho * w * 6.02214076e23 / *a;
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
                const double term = g * v * phi * n_k * sigma * 1e-24 * std::exp(-tau_g) * *h * 1e-12;
                d_g += term;
                if (terms) terms->push_back({k, e_g, true, term});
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
                    for (std::size_t l = i + 1; l < layers.size(); ++l) {
                        if (auto sl = layer_macro_xs(layers[l], Particle::Photon, e_m))
                            tau_g += layers[l].thickness * *sl;
                    }
                    auto h = get_dose_coefficient(Particle::Photon, geometry, e_m);
                    if (!h) continue;
                    const double term = g * v * phi * n_k * c.production_xs * 1e-24 * de * (val[j] + val[j + 1]) /
                                        2.0 * std::exp(-tau_g) * *h * 1e-12;
                    d_g += term;
                    if (terms) terms->push_back({k, e_m, false, term});
                }
            }
        }
    }
    return SecondaryGammaResult{d_n, d_g, d_n + d_g, outer, 1.0};
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

void expect_same_bits(const SecondaryGammaResult& got, const SecondaryGammaResult& want, const std::string& what) {
    auto check = [&](double g, double w, const char* field) {
        EXPECT_EQ(bits(g), bits(w)) << what << ' ' << field << ": got " << std::hexfloat << g << ", want " << w;
    };
    check(got.neutron_dose, want.neutron_dose, "neutron_dose");
    check(got.secondary_photon_dose, want.secondary_photon_dose, "secondary_photon_dose");
    check(got.total_dose, want.total_dose, "total_dose");
    check(got.total_distance_cm, want.total_distance_cm, "total_distance_cm");
    check(got.source_strength, want.source_strength, "source_strength");
}

std::string label(double e, const BuildupModel& m, std::string_view geometry) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "E=%.17g eV, buildup kind %d, geometry %.*s", e, static_cast<int>(m.kind),
                  static_cast<int>(geometry.size()), geometry.data());
    return buf;
}

}  // namespace

TEST(SecondaryGamma, VoidStackGivesOnlyTheNeutronDose) {
    const std::vector<Layer> layers{void_layer(10.0), void_layer(2.5), void_layer(7.5)};
    for (const BuildupModel& model : {BuildupModel::none(), BuildupModel::constant(3.0)}) {
        auto r = calculate_secondary_photon_dose_rate(layers, "AP", model, 1e6);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        const double h = *get_dose_coefficient(Particle::Neutron, "AP", 1e6);
        EXPECT_EQ(r->secondary_photon_dose, 0.0);
        EXPECT_EQ(r->total_dose, r->neutron_dose);
        EXPECT_EQ(r->total_distance_cm, 20.0);
        EXPECT_EQ(r->source_strength, 1.0);
        EXPECT_NEAR(r->neutron_dose, model.evaluate(0.0) / (kFourPi * 400.0) * h * 1e-12, 1e-15 * r->neutron_dose);
    }
}

TEST(SecondaryGamma, FirstFailureIsReturnedAsThePlainRoutineReportsIt) {
    const auto w = water();
    const auto bad = material({{"Xx", 1.0}}, 1.0);
    struct Case {
        std::vector<Layer> layers;
        std::string geometry;
        double energy;
        CalcError::Kind kind;
        std::string message;  // empty: only the kind is checked
    };
    const std::vector<Case> cases{
        {{slab(w, 10.0)}, "AP", 0.0, CalcError::Kind::InvalidEnergy, "invalid energy: 0 eV (must be > 0)"},
        {{slab(w, 10.0)}, "AP", -1.0, CalcError::Kind::InvalidEnergy, "invalid energy: -1 eV (must be > 0)"},
        {{slab(w, 10.0)}, "AP", kNaN, CalcError::Kind::InvalidEnergy, ""},
        // The energy is checked before the geometry.
        {{slab(w, 10.0)}, "XY", 0.0, CalcError::Kind::InvalidEnergy, ""},
        // The flux fails before the dose coefficient is asked for.
        {{slab(w, 10.0)}, "XY", 2.5e7, CalcError::Kind::EnergyOutOfRange,
         "energy 25000000 eV is outside data range [0.00001, 20000000] for nuclide H1"},
        {{void_layer(1.0), slab(bad, 10.0)}, "AP", 1e6, CalcError::Kind::UnknownElement, "unknown element: Xx"},
        {{slab(w, 10.0)}, "XY", 1e6, CalcError::Kind::UnknownDoseGeometry,
         "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)"},
        // Inside the removal tables but below the neutron dose coefficients.
        {{slab(w, 10.0)}, "ap", 1e-4, CalcError::Kind::EnergyOutOfRange,
         "energy 0.0001 eV is outside data range [0.001, 10000000000] for nuclide neutron dose ap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.energy, BuildupModel::none(), c.geometry));
        auto got = calculate_secondary_photon_dose_rate(c.layers, c.geometry, BuildupModel::none(), c.energy);
        auto want = plain_secondary(c.layers, c.geometry, BuildupModel::none(), c.energy);
        ASSERT_FALSE(got.has_value());
        ASSERT_FALSE(want.has_value());
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
        EXPECT_EQ(got.error().message(), want.error().message());
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST(SecondaryGamma, MemoisedRoutineMatchesThePlainOneBitForBit) {
    // Repeated materials, a void gap and several nuclides per layer: the
    // memo is shared across lines, bins, nuclides and layers.
    const auto conc = concrete();
    const std::vector<Layer> layers{slab(water(), 30.0),       void_layer(5.0),   slab(conc, 20.0),
                                    slab(borated_poly(), 5.0), slab(conc, 30.0), slab(steel(), 10.0)};
    struct Case {
        double energy;
        BuildupModel model;
        std::string geometry;
    };
    const std::vector<Case> cases{
        {0.0253, BuildupModel::none(), "AP"},
        {1e3, BuildupModel::linear(0.7), "ISO"},
        {2e6, BuildupModel::taylor(2.5, 0.1, -0.05), "rot"},
        {8.5e6, BuildupModel::polynomial({0.3, 0.01}), "PA"},
        {14.1e6, BuildupModel::none(), "AP"},
        {1.99e7, BuildupModel::constant(1.5), "LLAT"},
    };
    bool any_photon_dose = false;
    for (const Case& c : cases) {
        const std::string what = label(c.energy, c.model, c.geometry);
        auto got = calculate_secondary_photon_dose_rate(layers, c.geometry, c.model, c.energy);
        auto want = plain_secondary(layers, c.geometry, c.model, c.energy);
        ASSERT_TRUE(want.has_value()) << what << ": " << want.error().message();
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
        expect_same_bits(*got, *want, what);
        any_photon_dose = any_photon_dose || got->secondary_photon_dose > 0.0;
    }
    if (have_gamma_data()) {
        EXPECT_TRUE(any_photon_dose);
    }
}

// A call whose memo runs out of budget (forced here with a small budget)
// works the photon dose out by photon energies, from the outer layer in: the
// same terms summed in another order, so the same dose to rounding, for
// repeated and distinct materials, void gaps and build-up, whether the budget
// runs out at once or part way through.
TEST(SecondaryGamma, PastTheMemoBudgetTheDoseIsTheMemoisedOne) {
    std::vector<Layer> layers{slab(water(), 30.0), void_layer(5.0), slab(concrete(), 20.0),
                              slab(borated_poly(), 5.0), slab(concrete(), 30.0), slab(steel(), 10.0)};
    // Ten more layers, each of its own iron-concrete mix.
    for (int i = 1; i <= 10; ++i)
        layers.push_back(slab(material({{"Fe", 0.1 * i}, {"SiO2", 1.0 - 0.09 * i}}, 2.3 + 0.5 * i), 1.0));
    struct Case {
        double energy;
        BuildupModel model;
        std::size_t budget;
    };
    const std::vector<Case> cases{
        {14.1e6, BuildupModel::none(), 0},
        {14.1e6, BuildupModel::linear(0.7), std::size_t{1} << 20},
        {2e6, BuildupModel::taylor(2.5, 0.1, -0.05), 0},
        {0.0253, BuildupModel::none(), std::size_t{1} << 16},
    };
    for (const Case& c : cases) {
        const std::string what = label(c.energy, c.model, "AP") + " budget " + std::to_string(c.budget);
        auto want = calculate_secondary_photon_dose_rate(layers, "AP", c.model, c.energy);
        XsCache small(layers, false, c.budget);
        auto got = calculate_secondary_photon_dose_rate(layers, "AP", c.model, c.energy, &small);
        ASSERT_TRUE(want.has_value()) << what << ": " << want.error().message();
        ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
        EXPECT_EQ(got->neutron_dose, want->neutron_dose) << what;
        EXPECT_NEAR(got->secondary_photon_dose, want->secondary_photon_dose,
                    1e-13 * std::abs(want->secondary_photon_dose))
            << what;
        if (have_gamma_data() && c.energy > 1e6) EXPECT_NE(want->secondary_photon_dose, 0.0) << what;
    }
}

TEST(SecondaryGamma, CacheSharedAcrossCallsAndCutStacksKeepsTheResults) {
    // The planner keeps one memo for a stack and calls the routine on the
    // stack cut at many radii and at several energies. The memos keep what
    // their budget allows (everything, part, nothing); past it the photon
    // dose is worked out by photon energies, which sums the same terms in
    // another order (equal to rounding). The photon-side memo is shared too,
    // or made per call.
    const std::vector<Layer> full{slab(water(), 30.0), slab(concrete(), 50.0), slab(steel(), 10.0)};
    for (std::size_t budget : {kMemoBudgetBytes, std::size_t{300000}, std::size_t{0}}) {
        for (bool shared_memo : {false, true}) {
            XsCache cache(full, true, budget);
            std::optional<GammaMemo> memo;
            if (shared_memo) memo.emplace(cache, "AP");
            for (double cut : {12.5, 30.0, 55.0, 90.0}) {
                std::vector<Layer> layers;
                double r = 0.0;
                for (const Layer& l : full) {
                    if (r >= cut) break;
                    layers.push_back(Layer{l.material, std::min(l.thickness, cut - r)});
                    r += l.thickness;
                }
                for (double e : {14.1e6, 0.0253}) {
                    const std::string what = label(e, BuildupModel::none(), "AP") + ", cut at " +
                                             std::to_string(cut) + ", budget " + std::to_string(budget) +
                                             (shared_memo ? ", shared photon memo" : "");
                    auto got = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel::none(), e, &cache,
                                                                    memo ? &*memo : nullptr);
                    auto want = plain_secondary(layers, "AP", BuildupModel::none(), e);
                    ASSERT_TRUE(got.has_value() && want.has_value()) << what;
                    if (budget == kMemoBudgetBytes) {
                        expect_same_bits(*got, *want, what);
                    } else {
                        EXPECT_EQ(got->neutron_dose, want->neutron_dose) << what;
                        EXPECT_NEAR(got->secondary_photon_dose, want->secondary_photon_dose,
                                    1e-13 * want->secondary_photon_dose)
                            << what;
                    }
                }
            }
        }
    }
    // A memo made for another geometry is not used for this one.
    XsCache cache(full);
    GammaMemo pa(cache, "PA");
    auto got = calculate_secondary_photon_dose_rate(full, "AP", BuildupModel::none(), 14.1e6, &cache, &pa);
    auto want = plain_secondary(full, "AP", BuildupModel::none(), 14.1e6);
    ASSERT_TRUE(got.has_value() && want.has_value());
    expect_same_bits(*got, *want, "memo of another geometry");
}

TEST(SecondaryGamma, BuildupActsOnTheNeutronPartOnly) {
    // A constant build-up scales the neutron flux everywhere, so it scales
    // both doses by the same exact factor; B = 1 is the same as no build-up.
    const std::vector<Layer> layers{slab(water(), 20.0), slab(concrete(), 20.0)};
    auto none = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel::none(), 2e6);
    auto one = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel::constant(1.0), 2e6);
    auto two = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel::constant(2.0), 2e6);
    ASSERT_TRUE(none && one && two);
    expect_same_bits(*one, *none, "constant 1");
    EXPECT_EQ(two->neutron_dose, 2.0 * none->neutron_dose);
    EXPECT_EQ(two->secondary_photon_dose, 2.0 * none->secondary_photon_dose);
}

TEST(SecondaryGamma, SingleLineThroughOneLayerByHand) {
    if (!have_gamma_data()) GTEST_SKIP() << "no secondary-gamma data in this build";
    // Pure hydrogen-1 emits one line (capture, 2.2 MeV) and no continuum at
    // thermal energy. Worked out from the tables, with the geometry reduced
    // by hand: V·φ_m = t·exp(-U), so the term is exp(-U)·t/(4π d²)·N·σ·...
    const double energy = 0.0253, rho = 0.05;
    const auto lines = get_gamma_lines("H1", energy);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(get_gamma_continuum("H1", energy).empty());
    const auto [e_g, sigma] = lines[0];
    EXPECT_NEAR(e_g, 2.2232e6, 2e3);

    const double mass = *atomic_mass("H1");
    const double n = rho * 6.02214076e23 / mass;  // atoms/cm^3
    const double sigma_n = n * *get_removal_cross_section("H1", energy) * 1e-24;
    const double sigma_g = n * *get_photon_removal_xs("H", e_g) * 1e-24;
    const double h_g = *get_dose_coefficient(Particle::Photon, "AP", e_g);
    const double h_n = *get_dose_coefficient(Particle::Neutron, "AP", energy);
    const double pi4 = 4.0 * M_PI;

    struct Case {
        double inner_void, t, outer_void;
    };
    for (const Case c : {Case{0.0, 10.0, 0.0}, Case{5.0, 10.0, 0.0}, Case{0.0, 10.0, 20.0}, Case{3.0, 4.0, 7.0}}) {
        SCOPED_TRACE(testing::Message() << "void " << c.inner_void << " / H1 " << c.t << " / void " << c.outer_void);
        std::vector<Layer> layers;
        if (c.inner_void > 0) layers.push_back(void_layer(c.inner_void));
        layers.push_back(slab(material({{"H1", 1.0}}, rho), c.t));
        if (c.outer_void > 0) layers.push_back(void_layer(c.outer_void));
        auto r = calculate_secondary_photon_dose_rate(layers, "AP", BuildupModel::none(), energy);
        ASSERT_TRUE(r.has_value()) << r.error().message();

        const double radius = c.inner_void + c.t + c.outer_void;
        const double d = c.t / 2.0 + c.outer_void;  // mid-radius to the surface
        const double u = sigma_n * c.t / 2.0;
        const double tau_g = sigma_g * c.t / 2.0;
        const double want_g = std::exp(-u) * c.t / (pi4 * d * d) * n * sigma * 1e-24 * std::exp(-tau_g) * h_g * 1e-12;
        const double want_n = std::exp(-sigma_n * c.t) / (pi4 * radius * radius) * h_n * 1e-12;
        EXPECT_NEAR(r->secondary_photon_dose, want_g, 1e-12 * want_g);
        EXPECT_NEAR(r->neutron_dose, want_n, 1e-12 * want_n);
        EXPECT_EQ(r->total_dose, r->neutron_dose + r->secondary_photon_dose);
        EXPECT_EQ(r->total_distance_cm, radius);
    }
}

TEST(SecondaryGamma, WaterIsDominatedByHydrogenCaptureAndBoronLowersIt) {
    if (!have_gamma_data()) GTEST_SKIP() << "no secondary-gamma data in this build";
    // Slow neutrons in a water sphere: the 2.2 MeV capture line of hydrogen
    // carries most of the secondary-photon dose.
    const double energy = 0.0253;
    const std::vector<Layer> plain_water{slab(water(), 10.0)};
    std::vector<Term> terms;
    auto r = calculate_secondary_photon_dose_rate(plain_water, "AP", BuildupModel::none(), energy);
    ASSERT_TRUE(plain_secondary(plain_water, "AP", BuildupModel::none(), energy, &terms).has_value());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_GT(r->secondary_photon_dose, 0.0);
    double h_capture = 0.0;
    for (const Term& t : terms)
        if (t.nuclide == "H1" && t.line && std::fabs(t.photon_energy - 2.2232e6) < 2e3) h_capture += t.dose;
    EXPECT_GT(h_capture, 0.9 * r->secondary_photon_dose);

    // Boron in the water takes up slow neutrons: the hydrogen capture
    // photons and the secondary-photon dose both go down.
    for (double boron : {0.01, 0.05}) {
        SCOPED_TRACE(testing::Message() << "boron mass fraction " << boron);
        const std::vector<Layer> borated{slab(material({{"H2O", 1.0 - boron}, {"B", boron}}, 1.0), 10.0)};
        std::vector<Term> b_terms;
        auto rb = calculate_secondary_photon_dose_rate(borated, "AP", BuildupModel::none(), energy);
        ASSERT_TRUE(plain_secondary(borated, "AP", BuildupModel::none(), energy, &b_terms).has_value());
        ASSERT_TRUE(rb.has_value()) << rb.error().message();
        double b_capture = 0.0;
        for (const Term& t : b_terms)
            if (t.nuclide == "H1" && t.line && std::fabs(t.photon_energy - 2.2232e6) < 2e3) b_capture += t.dose;
        EXPECT_LT(b_capture, h_capture);
        EXPECT_LT(rb->secondary_photon_dose, r->secondary_photon_dose);
    }
}
