// Material: a composition of element symbols, nuclide names or chemical
// formulas with mass or atom fractions, and a density in g/cm^3.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace korvane {

using NuclideFractions = std::vector<std::pair<std::string, double>>;

class Material {
public:
    // Checks density > 0, then a non-empty composition with every fraction > 0.
    // Keys and fraction mode are only looked at by mass_fractions().
    static Result<Material> create(std::vector<std::pair<std::string, double>> composition, std::string fraction,
                                   double density);

    // Nuclide mass fractions summing to 1, sorted by nuclide name (byte order).
    Result<NuclideFractions> mass_fractions() const;

    // Mixing by volume or by mass fractions (normalised by their sum).
    static Result<Material> volume_mix(const Material& a, const Material& b, double frac_a, double frac_b);
    static Result<Material> mass_mix(const Material& a, const Material& b, double frac_a, double frac_b);

    const std::vector<std::pair<std::string, double>>& composition() const noexcept { return composition_; }
    const std::string& fraction() const noexcept { return fraction_; }
    double density() const noexcept { return density_; }

private:
    Material(std::vector<std::pair<std::string, double>> composition, std::string fraction, double density)
        : composition_(std::move(composition)), fraction_(std::move(fraction)), density_(density) {}

    std::vector<std::pair<std::string, double>> composition_;
    std::string fraction_;
    double density_ = 0.0;
};

}  // namespace korvane
