// Compiled-in nuclear data: neutron removal cross-sections (per evaluation),
// photon cross-sections (per element), fluence-to-dose coefficients (ICRP 116)
// and secondary-gamma production (lines and continua). The tables live in one
// constant blob linked into the module and are read in place.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "interpolation.hpp"
#include "particle.hpp"

namespace korvane {

// A tabulated function: ascending energy grid (eV) and values of equal length.
// A record of the compiled-in tables also carries the natural logarithms of
// its points and an index of its intervals (GridLogs; -inf or NaN logarithms
// where a value is 0 or negative): they never change, so they are worked out
// once per process, when a record is first found, and kept for the life of
// the process. Null for a record made otherwise.
struct Tabulated {
    std::span<const double> x;
    std::span<const double> y;
    const GridLogs* logs = nullptr;
};

// --- Table 1: neutron removal cross-sections, barns, keyed by evaluation ("H1", "Ag110_m1", "n1").
std::optional<Tabulated> find_removal_record(std::string_view nuclide) noexcept;
Result<double> get_removal_cross_section(std::string_view nuclide, double energy);
// Same lookup on an already-found record (the name is only used for the error).
Result<double> removal_xs_on(const Tabulated& rec, std::string_view nuclide, double energy);

// --- Table 2: photon cross-sections per element, barns per atom, 1 eV .. 1e11 eV.
std::optional<Tabulated> find_photon_record(std::string_view element) noexcept;
Result<double> get_photon_removal_xs(std::string_view element, double energy);
Result<double> photon_xs_on(const Tabulated& rec, std::string_view element, double energy);

// --- Table 3: ICRP 116 effective dose per fluence, pSv cm^2. The geometry is
// upper-cased (full Unicode) before lookup.
Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy);
// The record get_dose_coefficient reads for this particle and geometry (none
// for an unknown geometry), for callers that look up many energies.
std::optional<Tabulated> find_dose_record(Particle particle, std::string_view geometry);

// --- Table 4: secondary-gamma production.
struct GammaContinuum {
    std::vector<double> photon_energies;  // eV, ascending
    std::vector<double> values;           // spectrum values (per eV), same length
    double production_xs = 0.0;           // barns at the requested neutron energy
};

// Opaque handle on a Table 4 record (valid for the life of the process).
struct GammaRecord;
const GammaRecord* lookup_gamma_nuclide(std::string_view nuclide) noexcept;

// (photon energy eV, production cross-section barns) for lines with xs > 0.
std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double energy);
std::vector<std::pair<double, double>> gamma_lines_of(const GammaRecord* rec, double energy);
std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double energy);
std::vector<GammaContinuum> gamma_continuum_of(const GammaRecord* rec, double energy);

// Table statistics, for tests and diagnostics.
struct DataStats {
    std::size_t removal_records, removal_points;
    std::size_t photon_records, photon_points;
    std::size_t gamma_records, gamma_line_records, gamma_lines, gamma_line_values;
    std::size_t gamma_continuum_components, gamma_spectra;
};
DataStats data_stats() noexcept;
// Key of the i-th record of Table 1 / Table 4 (sorted byte order), for iteration in tests.
std::string_view removal_key(std::size_t i) noexcept;
std::string_view gamma_key(std::size_t i) noexcept;

}  // namespace korvane
