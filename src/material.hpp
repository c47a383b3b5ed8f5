// Material: a composition of element symbols, nuclide names or chemical
// formulas with mass or atom fractions, and a density in g/cm^3.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data.hpp"
#include "error.hpp"

namespace korvane {

using NuclideFractions = std::vector<std::pair<std::string, double>>;

// A nuclide of a material with the table entries the physics reads for it,
// found once when the material is made. A missing entry is kept as missing:
// the lookup that needs it reports the error when (and if) it is reached.
struct ResolvedNuclide {
    std::string_view name;             // as in mass_fractions()
    std::optional<Tabulated> removal;  // neutron removal cross-section
    std::string_view element;          // nuclide_to_element(name)
    std::optional<Tabulated> photon;   // the element's photon cross-section
    const double* mass = nullptr;      // atomic mass (u)
    const GammaRecord* gamma = nullptr;  // secondary-gamma production, if any
    // The previous nuclide of the list has the same photon record (nuclides
    // of one element sit together in the sorted list).
    bool photon_as_previous = false;
};

class Material {
public:
    // Checks a finite density > 0, then a non-empty composition with every
    // fraction finite and > 0.
    // Keys and fraction mode are only looked at by mass_fractions().
    static Result<Material> create(std::vector<std::pair<std::string, double>> composition, std::string fraction,
                                   double density);

    // A material exactly as another one held it (the unpickling path): the
    // composition, fraction mode and density are taken as given, so a mixed
    // material with zero shares comes back as it was. Refuses only what no
    // material can hold: a density <= 0 or not finite, no entries, a
    // negative or non-finite fraction.
    static Result<Material> restore(std::vector<std::pair<std::string, double>> composition, std::string fraction,
                                    double density);

    // Nuclide mass fractions summing to 1, sorted by nuclide name (byte order).
    Result<NuclideFractions> mass_fractions() const;

    // The nuclides of mass_fractions(), in its order, with their table
    // entries; empty when the keys do not expand or the mass fractions fail
    // before expansion (an unknown fraction mode, a fraction <= 0).
    std::span<const ResolvedNuclide> nuclides() const noexcept;
    // The values of mass_fractions() alone, computed the same way, into `out`
    // (one per nuclide of nuclides()); or the error mass_fractions() gives.
    std::optional<CalcError> fraction_values(std::span<double> out) const;
    // Equal for a material and its copies, which hold equal values. (Copies
    // share the plan; a material without one, which cannot give mass
    // fractions, is told apart by its address.)
    const void* identity() const noexcept { return plan_ ? static_cast<const void*>(plan_.get()) : this; }

    // Mixing by volume or by mass fractions (normalised by their sum).
    static Result<Material> volume_mix(const Material& a, const Material& b, double frac_a, double frac_b);
    static Result<Material> mass_mix(const Material& a, const Material& b, double frac_a, double frac_b);

    const std::vector<std::pair<std::string, double>>& composition() const noexcept { return composition_; }
    const std::string& fraction() const noexcept { return fraction_; }
    double density() const noexcept { return density_; }

private:
    Material(std::vector<std::pair<std::string, double>> composition, std::string fraction, double density)
        : composition_(std::move(composition)), fraction_(std::move(fraction)), density_(density) {}

    // Keys expanded once, when the material is made: the nuclides of every
    // key with their mass weights and their places in the merged, sorted
    // list (or the first expansion error), and the table entries of each
    // nuclide. Immutable and shared by copies.
    struct Plan;
    static std::shared_ptr<const Plan> make_plan(const std::vector<std::pair<std::string, double>>& composition);
    Result<NuclideFractions> fractions_from(const Plan& plan) const;
    // mass_fractions()'s checks before expansion, then the plan to use.
    Result<const Plan*> checked_plan(std::shared_ptr<const Plan>& scratch) const;
    std::optional<CalcError> values_from(const Plan& plan, std::span<double> out) const;
    // A mixer's result: "mass" mode, no checks (fractions may be 0).
    static Material mixed(std::vector<std::pair<std::string, double>> composition, double density);

    std::vector<std::pair<std::string, double>> composition_;
    std::string fraction_;
    double density_ = 0.0;
    std::shared_ptr<const Plan> plan_;
};

}  // namespace korvane
