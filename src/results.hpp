// Plain result records of the point-kernel and coupled neutron-photon
// calculations. They carry no behaviour beyond their fields; the Python
// classes CalcResult and SecondaryGammaResult wrap them.
#pragma once

#include <optional>

namespace korvane {

// Result of one point-kernel calculation. `dose` is empty for the flux-only
// routines. Every value is per source particle until scaled by a strength.
struct CalcResult {
    std::optional<double> dose;
    double flux = 0.0;
    double optical_thickness = 0.0;
    double transmission_fraction = 0.0;
    double buildup_factor = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
};

// Result of the coupled neutron plus secondary-photon dose calculation.
struct SecondaryGammaResult {
    double neutron_dose = 0.0;
    double secondary_photon_dose = 0.0;
    double total_dose = 0.0;
    double total_distance_cm = 0.0;
    double source_strength = 1.0;
};

}  // namespace korvane
