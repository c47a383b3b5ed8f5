#include "types.hpp"

#include <cmath>

#include "format.hpp"

namespace korvane {

double BuildupModel::evaluate(double tau) const noexcept {
    switch (kind) {
    case Kind::None:
        return 1.0;
    case Kind::Linear:
        return 1.0 + a * tau;
    case Kind::Polynomial: {
        double b = 1.0;
        double p = tau;
        for (double c : coeffs) {
            b += p * c;
            p = p * tau;
        }
        return b;
    }
    case Kind::Taylor: {
        double e1 = std::exp(-alpha1 * tau);
        double e2 = std::exp(-alpha2 * tau);
        return a * e1 + (1.0 - a) * e2;
    }
    case Kind::Constant:
        return a;
    }
    return 1.0;
}

bool is_dose_geometry(std::string_view text) noexcept {
    for (auto g : kDoseGeometries)
        if (g == text) return true;
    return false;
}

std::string invalid_geometry_message(std::string_view text) {
    std::string list = "[";
    for (std::size_t i = 0; i < kDoseGeometries.size(); ++i) {
        if (i) list += ", ";
        list += fmt_debug_str(kDoseGeometries[i]);
    }
    list += "]";
    return "invalid geometry " + fmt_debug_str(text) + ": must be one of " + list;
}

}  // namespace korvane
