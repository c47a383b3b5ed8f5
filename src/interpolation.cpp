#include "interpolation.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace korvane {
namespace {

// ln_x() gives std::log(x) and ln(i, y) std::log of ys[i] (y = false: of
// xs[i]); they are only called on the log-log branch.
// The interval of a query inside the grid and below its last point: the
// point before the first point above x, so that a query equal to a grid
// point uses the interval that starts there.
std::size_t interval_of(std::span<const double> xs, double x) {
    // The number of points not above x (what upper_bound counts), by halving
    // without a branch on the comparisons: the grids are too irregular for
    // a branch predictor, and a conditional move costs less than a miss.
    const double* base = xs.data();
    std::size_t n = xs.size();
    while (n > 1) {
        const std::size_t half = n / 2;
        base = base[half] <= x ? base + half : base;
        n -= half;
    }
    return static_cast<std::size_t>(base - xs.data()) + (*base <= x ? 1 : 0) - 1;
}

// Values Y are f64, or f32 widened to f64 before any arithmetic.
template <class Y, class LnX, class Ln, class Search>
std::optional<double> interpolate(std::span<const double> xs, std::span<const Y> ys, double x, LnX ln_x, Ln ln,
                                  Search search) {
    const std::size_t n = xs.size();
    if (n < 2 || ys.size() < n || std::isnan(x)) return std::nullopt;
    if (x < xs[0] || x > xs[n - 1]) return std::nullopt;

    const std::size_t i = x == xs[n - 1] ? n - 2 : search(x);

    const double x0 = xs[i], x1 = xs[i + 1];
    const double y0 = static_cast<double>(ys[i]), y1 = static_cast<double>(ys[i + 1]);
    // Grid points give their tabulated values exactly (the log-log form would
    // round them); a repeated last point (a step at the top) gives the last value.
    if (x == x1) return y1;
    if (x == x0) return y0;
    if (x1 <= 0.0 || x0 <= 0.0 || y0 <= 0.0 || y1 <= 0.0) {
        return y0 + (x - x0) / (x1 - x0) * (y1 - y0);
    }
    return std::exp(ln(i, true) + (ln_x() - ln(i, false)) / (ln(i + 1, false) - ln(i, false)) *
                                      (ln(i + 1, true) - ln(i, true)));
}

}  // namespace

std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const double> ys, double x) {
    return interpolate(
        xs, ys, x, [x] { return std::log(x); }, [xs, ys](std::size_t i, bool y) { return std::log(y ? ys[i] : xs[i]); },
        [xs](double v) { return interval_of(xs, v); });
}

std::optional<double> interpolate_on_grid(std::span<const double> xs, std::span<const float> ys, double x) {
    return interpolate(
        xs, ys, x, [x] { return std::log(x); },
        [xs, ys](std::size_t i, bool y) { return std::log(y ? static_cast<double>(ys[i]) : xs[i]); },
        [xs](double v) { return interval_of(xs, v); });
}

std::optional<double> interpolate_on_grid_ln(std::span<const double> xs, std::span<const double> ys, double x,
                                             double ln_x) {
    return interpolate(
        xs, ys, x, [ln_x] { return ln_x; }, [xs, ys](std::size_t i, bool y) { return std::log(y ? ys[i] : xs[i]); },
        [xs](double v) { return interval_of(xs, v); });
}

std::optional<double> interpolate_on_grid_ln(std::span<const double> xs, std::span<const float> ys, double x,
                                             double ln_x) {
    return interpolate(
        xs, ys, x, [ln_x] { return ln_x; },
        [xs, ys](std::size_t i, bool y) { return std::log(y ? static_cast<double>(ys[i]) : xs[i]); },
        [xs](double v) { return interval_of(xs, v); });
}

bool interpolate_on_grid_logs(std::span<const double> xs, std::span<const float> ys, const double* ln_xs,
                              const double* ln_ys, double x, double ln_x, double& out) {
    const auto value = interpolate(
        xs, ys, x, [ln_x] { return ln_x; }, [ln_xs, ln_ys](std::size_t i, bool y) { return y ? ln_ys[i] : ln_xs[i]; },
        [xs](double v) { return interval_of(xs, v); });
    if (!value) return false;
    out = *value;
    return true;
}

std::optional<double> interpolate_on_grid_from(std::span<const double> xs, std::span<const float> ys,
                                               const LogEnergy& x, std::size_t& at) {
    // The search runs only for xs[0] <= v < xs.back(): the walk stops at the
    // last point not above v, the interval upper_bound would give.
    const auto walk = [xs, &at](double v) {
        std::size_t i = at;
        if (i + 1 >= xs.size() || xs[i] > v) return at = interval_of(xs, v);
        while (xs[i + 1] <= v) ++i;
        return at = i;
    };
    return interpolate(
        xs, ys, x.value, [&x] { return x.ln(); },
        [xs, ys](std::size_t i, bool y) { return std::log(y ? static_cast<double>(ys[i]) : xs[i]); }, walk);
}

GridLogs GridLogs::make(std::span<const double> xs, std::span<const double> ys, void* memory) noexcept {
    const std::size_t n = xs.size();
    GridLogs g;
    auto* ln_x = static_cast<double*>(memory);
    auto* ln_y = ln_x + n;
    auto* start = reinterpret_cast<std::uint32_t*>(ln_y + n);
    for (std::size_t i = 0; i < n; ++i) ln_x[i] = std::log(xs[i]);
    for (std::size_t i = 0; i < n; ++i) ln_y[i] = std::log(ys[i]);
    g.ln_x = ln_x;
    g.ln_y = ln_y;
    g.start = start;
    if (n < 2) return g;  // never searched
    g.ln_lo = ln_x[0];
    const double range = ln_x[n - 1] - ln_x[0];
    g.buckets = static_cast<std::uint32_t>(n);
    g.scale = range > 0.0 && std::isfinite(range) ? static_cast<double>(n) / range : 0.0;
    if (g.scale == 0.0) g.buckets = 1;
    // Bucket b holds the ln x from ln_lo + b / scale up: its first interval
    // is the last one starting at or below that edge. (A query checks and
    // corrects the start, so rounding here costs time, never the answer.)
    std::size_t i = 0;
    for (std::uint32_t b = 0; b < g.buckets; ++b) {
        const double edge = g.scale > 0.0 ? g.ln_lo + b / g.scale : g.ln_lo;
        while (i + 2 < n && ln_x[i + 1] <= edge) ++i;
        start[b] = static_cast<std::uint32_t>(i);
    }
    return g;
}

bool interpolate_on_grid_logs(std::span<const double> xs, std::span<const double> ys, const GridLogs& logs, double x,
                              double ln_x, double& out) {
    // The interval [xs[i], xs[i+1]) holding v (xs[0] <= v < xs.back()) is
    // unique: from the start of v's bucket, a few steps up find it; a start
    // above v (rounding) or a crowded bucket falls back to the search.
    const auto search = [xs, &logs, ln_x](double v) {
        const double at = (ln_x - logs.ln_lo) * logs.scale;
        const std::size_t b = at > 0.0 ? std::min<std::size_t>(static_cast<std::size_t>(at), logs.buckets - 1) : 0;
        std::size_t i = logs.start[b];
        if (!(xs[i] <= v)) return interval_of(xs, v);
        const std::size_t last = xs.size() - 2;
        for (int step = 0; i < last && xs[i + 1] <= v; ++i, ++step) {
            if (step == 8) return i + interval_of(xs.subspan(i), v);
        }
        return i;
    };
    const auto v = interpolate(
        xs, ys, x, [ln_x] { return ln_x; }, [&logs](std::size_t i, bool y) { return y ? logs.ln_y[i] : logs.ln_x[i]; },
        search);
    if (!v) return false;
    out = *v;
    return true;
}

}  // namespace korvane
