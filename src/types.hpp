// The shield model: layers, sources, build-up models and dose geometries.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "material.hpp"
#include "particle.hpp"

namespace korvane {

// A spherical shell; layers stack outward from the source. No material = void.
// Materials are immutable, so layers share them: copying a layer is cheap and
// behaves as a copy of the material.
struct Layer {
    std::shared_ptr<const Material> material;  // null for a void layer
    double thickness = 0.0;                    // cm
};

using Spectrum = std::vector<std::pair<double, double>>;  // (energy eV, weight)

// One energy (eV) or a spectrum of (energy, weight) pairs kept as given.
using EnergySpec = std::variant<double, Spectrum>;

struct Source {
    EnergySpec energy;
    Particle particle = Particle::Neutron;
};

// Analytic build-up factor law B(tau).
struct BuildupModel {
    enum class Kind { None, Linear, Polynomial, Taylor, Constant };
    Kind kind = Kind::None;
    double a = 0.0;       // linear a; taylor A; constant value
    double alpha1 = 0.0;  // taylor
    double alpha2 = 0.0;  // taylor
    std::vector<double> coeffs;  // polynomial c1..cn

    static BuildupModel none() { return {}; }
    static BuildupModel linear(double a) { return {Kind::Linear, a, 0, 0, {}}; }
    static BuildupModel polynomial(std::vector<double> c) { return {Kind::Polynomial, 0, 0, 0, std::move(c)}; }
    static BuildupModel taylor(double a, double alpha1, double alpha2) { return {Kind::Taylor, a, alpha1, alpha2, {}}; }
    static BuildupModel constant(double value) { return {Kind::Constant, value, 0, 0, {}}; }

    double evaluate(double tau) const noexcept;
};

// The six irradiation geometries of the dose coefficients, in order.
inline constexpr std::array<std::string_view, 6> kDoseGeometries = {"AP", "PA", "RLAT", "LLAT", "ROT", "ISO"};
bool is_dose_geometry(std::string_view text) noexcept;
// "invalid geometry \"ap\": must be one of [\"AP\", ...]" (a ValueError at the Python boundary).
std::string invalid_geometry_message(std::string_view text);

}  // namespace korvane
