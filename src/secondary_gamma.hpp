// Coupled neutron-photon dose: neutrons removed on their way out produce
// photons in each material shell; each shell is collapsed onto its
// mid-radius and its photons are attenuated to the outer surface.
#pragma once

#include <span>
#include <string_view>

#include "error.hpp"
#include "physics.hpp"
#include "results.hpp"
#include "types.hpp"

namespace korvane {

// Per source neutron of the given energy (eV): the uncollided neutron dose
// (with the neutron build-up model), the secondary-photon dose (no photon
// build-up) and their sum at the outer surface, in the given geometry.
// An optional cache built from the same stack (or one it was cut from) lets
// repeated calls share layer data.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup, double energy,
                                                                  XsCache* cache = nullptr);

}  // namespace korvane
