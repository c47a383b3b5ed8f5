// Evaluation of tabulated functions on ascending energy grids.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvane {

// Log-log interpolation where the four bracketing values are all positive,
// linear otherwise; no value outside [xs.front(), xs.back()] or for grids of
// fewer than two points. ys must hold at least xs.size() values.
std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const double> ys, double x);
// The same rule for values stored as f32 (the bulk secondary-gamma arrays);
// the bracketing values are widened to f64 before interpolating.
std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const float> ys, double x);

// The same, with ln(x) supplied by the caller (it must be std::log(x)): an
// energy looked up on many grids takes its logarithm once.
std::optional<double> interpolate_on_grid_ln(std::span<const double> xs, std::span<const double> ys, double x,
                                             double ln_x);

// An energy and its natural logarithm, taken when first asked for (and then
// kept: pass it on by reference, so that every lookup at this energy shares it).
class LogEnergy {
public:
    explicit LogEnergy(double v) noexcept : value(v) {}
    double ln() const noexcept {
        if (!have_ln_) {
            ln_ = std::log(value);
            have_ln_ = true;
        }
        return ln_;
    }
    double value;

private:
    mutable double ln_ = 0.0;
    mutable bool have_ln_ = false;
};

// What a grid of n points needs to be interpolated without a logarithm or a
// search: ln_x[i] = std::log(xs[i]) and ln_y[i] = std::log(ys[i]), and an
// index of the intervals: the range [ln_x[0], ln_x[n-1]] cut into `buckets`
// equal parts, part b starting in interval start[b].
struct GridLogs {
    const double* ln_x = nullptr;
    const double* ln_y = nullptr;
    double ln_lo = 0.0;   // ln_x[0]
    double scale = 0.0;   // buckets / (ln_x[n-1] - ln_x[0]), 0 for a single bucket
    std::uint32_t buckets = 0;
    const std::uint32_t* start = nullptr;

    // Bytes of the arrays for a grid of n points.
    static std::size_t bytes(std::size_t n) noexcept { return 2 * n * sizeof(double) + n * sizeof(std::uint32_t); }
    // Fills the arrays (in `memory`, of bytes(n)) for the grid xs, ys.
    static GridLogs make(std::span<const double> xs, std::span<const double> ys, void* memory) noexcept;
};

// The rule of interpolate_on_grid on a grid with its GridLogs, ln_x =
// std::log(x): the same value, in `out` (true), or false (out untouched)
// where there is none.
bool interpolate_on_grid_logs(std::span<const double> xs, std::span<const double> ys, const GridLogs& logs, double x,
                              double ln_x, double& out);

// f32 values with the logarithms of the points (ln_xs[i] = std::log(xs[i]))
// and of the values widened to f64 (ln_ys[i] = std::log(double(ys[i])))
// worked out beforehand, ln_x = std::log(x): the value interpolate_on_grid
// gives, in `out` (true), or false where there is none.
bool interpolate_on_grid_logs(std::span<const double> xs, std::span<const float> ys, const double* ln_xs,
                              const double* ln_ys, double x, double ln_x, double& out);

// f32 values (the bulk secondary-gamma arrays), ln(x) supplied by the caller:
// the value interpolate_on_grid gives.
std::optional<double> interpolate_on_grid_ln(std::span<const double> xs, std::span<const float> ys, double x,
                                             double ln_x);

// For queries that climb one grid (a spectrum read at the points of another):
// `at` carries the interval found by the previous query on this grid (0
// before the first), so that ascending queries walk the grid once instead of
// searching it each time; a query below that interval is searched afresh.
// ln(x) is taken from `x` only when the log-log rule needs it. The value
// interpolate_on_grid gives.
std::optional<double> interpolate_on_grid_from(std::span<const double> xs, std::span<const float> ys,
                                               const LogEnergy& x, std::size_t& at);

}  // namespace korvane
