// Coupled neutron-photon dose: neutrons removed on their way out produce
// photons in each material shell; each shell is collapsed onto its
// mid-radius and its photons are attenuated to the outer surface.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "error.hpp"
#include "physics.hpp"
#include "results.hpp"
#include "types.hpp"

namespace korvane {

// Memo of the photon side of the coupled dose for calls that share one
// XsCache (the weight-window planner evaluates the dose a thousand times on
// stacks cut from one stack): each nuclide's discrete lines and continuum
// bins at a neutron energy, the photon dose coefficient of every photon
// energy met, and the photon cross-section of every material there, each
// worked out once. Its memory counts against the XsCache's budget; past it,
// the call works the photon dose out by photon energies instead, in memory
// that grows with the energies alone (the same terms summed in another order:
// the same dose to rounding).
class GammaMemo {
public:
    GammaMemo(XsCache& cache, std::string_view geometry);
    ~GammaMemo();
    GammaMemo(const GammaMemo&) = delete;
    GammaMemo& operator=(const GammaMemo&) = delete;

    struct Impl;
    Impl& impl() noexcept { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Per source neutron of the given energy (eV): the uncollided neutron dose
// (with the neutron build-up model), the secondary-photon dose (no photon
// build-up) and their sum at the outer surface, in the given geometry.
// An optional cache built from the same stack (or one it was cut from) lets
// repeated calls share layer data; an optional memo built on that cache for
// the same geometry lets them share the photon side too.
Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup, double energy,
                                                                  XsCache* cache = nullptr,
                                                                  GammaMemo* memo = nullptr);

}  // namespace korvane
