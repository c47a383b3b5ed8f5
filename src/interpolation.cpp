#include "interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace korvane {

std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const double> ys, double x) {
    const std::size_t n = xs.size();
    if (n < 2 || ys.size() < n || std::isnan(x)) return std::nullopt;
    if (x < xs[0] || x > xs[n - 1]) return std::nullopt;

    std::size_t i;
    if (x == xs[n - 1]) {
        i = n - 2;
    } else {
        // First point above x; the interval starts one before it, so a query
        // equal to a grid point uses the interval that starts there.
        const auto above = std::upper_bound(xs.begin(), xs.end(), x);
        i = static_cast<std::size_t>(above - xs.begin()) - 1;
    }

    const double x0 = xs[i], x1 = xs[i + 1];
    const double y0 = ys[i], y1 = ys[i + 1];
    // Grid points give their tabulated values exactly (the log-log form would
    // round them); a repeated last point (a step at the top) gives the last value.
    if (x == x1) return y1;
    if (x == x0) return y0;
    if (x1 <= 0.0 || x0 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
    }
    return std::exp(std::log(y0) + (std::log(x) - std::log(x0)) / (std::log(x1) - std::log(x0)) *
                                       (std::log(y1) - std::log(y0)));
}

}  // namespace korvane
