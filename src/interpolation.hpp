// Evaluation of tabulated functions on ascending energy grids.
#pragma once

#include <optional>
#include <span>

namespace korvane {

// Log-log interpolation where the four bracketing values are all positive,
// linear otherwise; no value outside [xs.front(), xs.back()] or for grids of
// fewer than two points. ys must hold at least xs.size() values.
std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const double> ys, double x);

}  // namespace korvane
