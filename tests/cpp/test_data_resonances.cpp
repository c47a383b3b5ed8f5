// Cross-sections in the resonance regions, as compiled in. Thermal removal is
// capture (and other absorption) plus the elastic slowing-down share
// sigma_el (1 - alpha) / 2 (elastic scattering is nearly isotropic in the
// centre-of-mass frame at thermal energies), so the reference values below
// follow from the evaluated thermal cross-sections.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "data.hpp"
#include "secondary_gamma.hpp"

using namespace korvane;

namespace {

double slowing_share(double awr) {
    double alpha = std::pow((awr - 1.0) / (awr + 1.0), 2.0);
    return (1.0 - alpha) / 2.0;
}

}  // namespace

TEST(Resonances, ThermalRemovalFollowsEvaluatedCrossSections) {
    struct Case {
        const char* nuclide;
        double capture, elastic, awr;  // barns at 0.0253 eV, and the mass ratio
    } cases[] = {
        {"H1", 0.332, 20.44, 0.99917},
        {"Fe56", 2.59, 12.05, 55.454},
        {"Al27", 0.231, 1.413, 26.75},
        {"U238", 2.68, 9.28, 236.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nuclide);
        auto r = get_removal_cross_section(c.nuclide, 0.0253);
        ASSERT_TRUE(r) << r.error().message();
        double expected = c.capture + c.elastic * slowing_share(c.awr);
        EXPECT_NEAR(*r, expected, 0.05 * expected);
    }
    // B10's (n,alpha) reaction dominates its removal: about 3840 b at thermal.
    auto b10 = get_removal_cross_section("B10", 0.0253);
    ASSERT_TRUE(b10);
    EXPECT_NEAR(*b10, 3840.0, 0.05 * 3840.0);
    // The resolved range no longer reads as the MF3 background (zero for iron):
    // capture rises as 1/v down to the bottom of the grid.
    auto fe_low = get_removal_cross_section("Fe56", 1e-5);
    ASSERT_TRUE(fe_low);
    EXPECT_NEAR(*fe_low, 2.59 * std::sqrt(0.0253 / 1e-5), 0.05 * 2.59 * std::sqrt(0.0253 / 1e-5));
    // Iron removes 100 keV neutrons (its resonance region).
    auto fe_100k = get_removal_cross_section("Fe56", 1e5);
    ASSERT_TRUE(fe_100k);
    EXPECT_GT(*fe_100k, 0.05);
}

TEST(Resonances, IronCaptureLinesAtThermalEnergies) {
    double near_7_6 = 0.0;
    for (auto [e, xs] : get_gamma_lines("Fe56", 0.0253))
        if (e > 7.6e6 && e < 7.7e6) near_7_6 += xs;
    EXPECT_GT(near_7_6, 0.5);  // the 7631 and 7646 keV lines share about half of the 2.59 b
    // Capture photons of the light and structural nuclides whose resolved
    // range starts at the bottom of the grid (lines or a continuum). Ni62 is
    // not among them: its evaluation gives no capture photons at all.
    for (const char* n : {"Al27", "Ca40", "Mg24"}) {
        bool some = !get_gamma_lines(n, 0.0253).empty() || !get_gamma_continuum(n, 0.0253).empty();
        EXPECT_TRUE(some) << n;
    }
}

TEST(Resonances, SlowNeutronsInIronMakeCaptureGammas) {
    auto m = Material::create({{"Fe", 1.0}}, "mass", 7.874);
    ASSERT_TRUE(m);
    Layer iron{std::make_shared<const Material>(std::move(*m)), 20.0};
    auto r = calculate_secondary_photon_dose_rate(std::span<const Layer>(&iron, 1), "AP", BuildupModel::none(), 1.0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(r->secondary_photon_dose, 0.5 * r->neutron_dose);
}
