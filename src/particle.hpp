// Particle kinds carried by sources and data tables.
#pragma once

#include <string_view>

namespace korvane {

enum class Particle { Neutron = 0, Photon = 1 };

constexpr std::string_view particle_name(Particle p) noexcept {
    return p == Particle::Neutron ? "neutron" : "photon";
}

}  // namespace korvane
