// Point-kernel transport through concentric spherical shells: macroscopic
// cross-sections, optical thickness, transmission, uncollided flux and dose,
// for one energy or a weighted spectrum.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data.hpp"
#include "error.hpp"
#include "results.hpp"
#include "types.hpp"

namespace korvane {

inline constexpr double kAvogadro = 6.02214076e23;
inline constexpr double kBarn = 1e-24;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kPicoSievert = 1e-12;

// x * B, except that an infinite build-up factor against a flux whose
// transmission has underflowed to zero gives zero: the true product is
// vanishingly small (exp(-tau) falls faster than any build-up law that
// overflows, e.g. a Taylor law with a negative exponent at tau of thousands),
// not 0 x inf = NaN.
inline double times_buildup(double x, double b) noexcept { return (x == 0.0 && std::isinf(b)) ? 0.0 : x * b; }

// Plain (unmemoised) macroscopic cross-section of one layer, 1/cm.
Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy);

// Memo of one call's layer data: each layer's nuclide mass fractions (with
// their table records and atomic masses) and its macroscopic cross-section
// per particle and energy, each computed once on first use. Results and
// errors are exactly those of layer_macro_xs, because every entry is filled
// by the same sequence of lookups the plain routine makes.
//
// Entry i describes the material of layer i of the stack it was built from;
// stacks cut from that one (same materials, other thicknesses) may use it.
class XsCache {
public:
    explicit XsCache(std::span<const Layer> layers);
    XsCache(const XsCache&) = delete;
    XsCache& operator=(const XsCache&) = delete;

    Result<double> macro_xs(std::size_t layer, Particle particle, double energy);
    // Mass fractions of the layer's material (null material: empty list).
    Result<const NuclideFractions*> fractions(std::size_t layer);
    std::size_t size() const noexcept { return layers_.size(); }

private:
    struct Nuclide {
        // Resolved on first use, in the plain routine's lookup order.
        bool neutron_resolved = false, photon_resolved = false, mass_resolved = false;
        std::optional<Tabulated> neutron, photon;
        std::string_view element;
        const double* mass = nullptr;
    };
    struct Entry {
        const Material* material = nullptr;
        bool fractions_done = false;
        std::optional<CalcError> fractions_error;
        NuclideFractions fractions;
        std::vector<Nuclide> nuclides;
        std::unordered_map<std::uint64_t, Result<double>> xs[2];
    };
    Result<double> compute(std::size_t layer, Particle particle, double energy);

    std::vector<Entry> layers_;
};

// exp(-tau) through the stack at one energy.
Result<double> transmission(std::span<const Layer> layers, Particle particle, double energy,
                            XsCache* cache = nullptr);

Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& model, double energy, XsCache* cache = nullptr);

Result<CalcResult> calculate_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& model, XsCache* cache = nullptr);

Result<CalcResult> calculate_dose_rate_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                Particle particle, const BuildupModel& model,
                                                std::string_view geometry, XsCache* cache = nullptr);

Result<CalcResult> calculate_uncollided_flux_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                      Particle particle, const BuildupModel& model,
                                                      XsCache* cache = nullptr);

Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                        Particle particle, XsCache* cache = nullptr);

// Flux for either energy form (mono: calculate_uncollided_flux; spectrum:
// calculate_uncollided_flux_spectrum).
Result<CalcResult> calculate_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& model,
                                  XsCache* cache = nullptr);
// Transmission for either energy form.
Result<double> calculate_transmission(std::span<const Layer> layers, const Source& source, XsCache* cache = nullptr);

}  // namespace korvane
