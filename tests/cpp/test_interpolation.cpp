#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "interpolation.hpp"

namespace korvane {
namespace {

struct Case {
    const char* name;
    std::vector<double> xs;
    std::vector<double> ys;
    double x;
    std::optional<double> expected;  // nullopt: no value
};

TEST(InterpolateOnGrid, CaseTable) {
    const double below1 = std::nextafter(1.0, 0.0);
    const double above10 = std::nextafter(10.0, 100.0);
    const std::vector<Case> cases = {
        {"log-log inside", {1, 10}, {1, 100}, 5, 24.999999999999996},
        {"linear when y0 is zero", {1, 10}, {0, 9}, 5, 4.0},
        {"linear when y1 is zero", {1, 10}, {9, 0}, 4, 6.0},
        {"linear when y0 is negative", {1, 3}, {-2, 2}, 2, 0.0},
        {"linear when x0 is zero", {0, 10}, {1, 11}, 5, 6.0},
        {"first point exact", {1, 10, 100}, {0.0685, 3.0, 7.0}, 1, 0.0685},
        {"inner point exact", {1, 10, 100}, {0.0685, 3.0, 7.0}, 10, 3.0},
        {"last point exact", {1, 10, 100}, {0.0685, 3.0, 0.020718041999999767}, 100, 0.020718041999999767},
        {"just below the grid", {1, 10}, {1, 100}, below1, std::nullopt},
        {"just above the grid", {1, 10}, {1, 100}, above10, std::nullopt},
        {"far outside", {1, 10}, {1, 100}, 1e30, std::nullopt},
        {"one-point grid at its point", {5}, {3}, 5, std::nullopt},
        {"one-point grid elsewhere", {5}, {3}, 6, std::nullopt},
        {"empty grid", {}, {}, 1, std::nullopt},
        {"NaN query", {1, 10}, {1, 100}, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        // A step (repeated energy) inside the grid: the interval starting at the
        // repeated point is used, so the value right of the step applies.
        {"step inside takes the right value", {1, 2, 2, 4}, {1, 1, 5, 5}, 2, 5.0},
        {"left of a step", {1, 2, 2, 4}, {1, 1, 5, 5}, 1.5, 1.0},
        {"step at the top gives the last value", {1, 2, 2}, {1, 1, 5}, 2, 5.0},
        {"zero values interpolate linearly to zero", {1, 2, 3}, {0, 0, 4}, 1.5, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = interpolate_on_grid(c.xs, c.ys, c.x);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*got, *c.expected);
        }
    }
}

TEST(InterpolateOnGrid, LogLogAndLinearRegionsInOneTable) {
    // Values touching zero make the neighbouring intervals linear, the rest log-log.
    const std::vector<double> xs = {1, 10, 100, 1000};
    const std::vector<double> ys = {2, 0, 4, 40};
    EXPECT_DOUBLE_EQ(*interpolate_on_grid(xs, ys, 5.5), 1.0);    // linear 2 -> 0
    EXPECT_DOUBLE_EQ(*interpolate_on_grid(xs, ys, 55.0), 2.0);   // linear 0 -> 4
    EXPECT_NEAR(*interpolate_on_grid(xs, ys, std::sqrt(10.0) * 100), 4 * std::sqrt(10.0), 1e-12);  // log-log
}

TEST(InterpolateOnGrid, ReadsOnlyAsManyValuesAsGridPoints) {
    const std::vector<double> xs = {1, 10};
    const std::vector<double> ys = {1, 100, -5, -7};
    EXPECT_EQ(*interpolate_on_grid(xs, ys, 10), 100.0);
    const std::vector<double> short_ys = {1};
    EXPECT_FALSE(interpolate_on_grid(xs, short_ys, 5).has_value());
}

TEST(InterpolateOnGrid, BinarySearchFindsEveryInterval) {
    std::vector<double> xs, ys;
    for (int i = 0; i <= 1000; ++i) {
        xs.push_back(i);
        ys.push_back(3.0 * i);  // y0 = 0 at the first point keeps the first interval linear
    }
    for (double x : {0.25, 1.5, 499.5, 998.75, 999.5, 1000.0}) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(*interpolate_on_grid(xs, ys, x), 3.0 * x, 1e-9 * x);
    }
}

TEST(InterpolateOnGrid, FloatValuesFollowTheSameRuleWidenedToDouble) {
    const std::vector<double> xs = {1, 10, 100, 1000};
    const std::vector<double> yd = {1, 100, 0, 0.1};
    const std::vector<float> yf(yd.begin(), yd.end());
    for (double x : {0.5, 1.0, 5.0, 10.0, 50.0, 100.0, 500.0, 1000.0, 1001.0}) {
        SCOPED_TRACE(x);
        const auto d = interpolate_on_grid(xs, std::vector<double>(yf.begin(), yf.end()), x);
        const auto f = interpolate_on_grid(xs, yf, x);
        ASSERT_EQ(d.has_value(), f.has_value());
        if (d) {
            EXPECT_EQ(*d, *f);  // the f32 value, exactly widened
        }
    }
    EXPECT_EQ(*interpolate_on_grid(xs, yf, 1000.0), static_cast<double>(0.1f));
}

// The f32 variants that take ln(x) from the caller or walk the grid from the
// interval found last give bit for bit the plain f32 interpolation: queries
// that climb (through grid points, steps and repeats), go back, jump about
// and leave the grid.
TEST(InterpolateOnGrid, FloatValuesWalkedOrWithSuppliedLogGiveThePlainValue) {
    struct Grid {
        const char* name;
        std::vector<double> xs;
        std::vector<float> ys;
    };
    const std::vector<Grid> grids = {
        {"log-log", {1, 2, 5, 10, 100, 1e4}, {3, 2.5f, 1e-3f, 0.7f, 40, 1e6f}},
        {"histogram steps and zeros", {0, 1, 1, 3, 3, 7, 7, 9}, {0, 0, 2, 2, 0.5f, 0.5f, 0, 0}},
        {"repeated last point", {1, 2, 4, 4}, {1, 3, 3, 6}},
        {"two points", {1e-5, 2e7}, {26.9f, 0.25f}},
    };
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.name);
        const double lo = g.xs.front() > 0 ? g.xs.front() : 0.5, hi = g.xs.back();
        std::vector<double> climb;
        for (int i = 0; i <= 48; ++i) climb.push_back(lo * std::pow(hi / lo, i / 48.0));
        climb.insert(climb.end(), g.xs.begin(), g.xs.end());
        std::sort(climb.begin(), climb.end());
        std::vector<double> queries = {std::nextafter(g.xs.front(), -1.0)};
        queries.insert(queries.end(), climb.begin(), climb.end());       // climbing, grid points twice
        queries.insert(queries.end(), climb.rbegin(), climb.rend());     // going down
        for (int i = 0; i < 48; ++i) queries.push_back(climb[(i * 31) % climb.size()]);  // jumping
        queries.push_back(std::nextafter(hi, 1e300));
        queries.push_back(std::numeric_limits<double>::quiet_NaN());
        queries.push_back(g.xs.front());
        std::size_t at = 0;
        for (double x : queries) {
            const auto want = interpolate_on_grid(g.xs, g.ys, x);
            const auto with_ln = interpolate_on_grid_ln(g.xs, g.ys, x, std::log(x));
            const auto walked = interpolate_on_grid_from(g.xs, g.ys, LogEnergy(x), at);
            ASSERT_EQ(with_ln.has_value(), want.has_value()) << x;
            ASSERT_EQ(walked.has_value(), want.has_value()) << x;
            if (want) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*with_ln), std::bit_cast<std::uint64_t>(*want)) << x;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*walked), std::bit_cast<std::uint64_t>(*want)) << x;
            }
        }
    }
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Interpolation on logarithms worked out beforehand gives bit for bit the
// plain interpolation, whatever the order of the queries.
TEST(InterpolateOnGrid, LogsWorkedOutBeforehandGiveThePlainValue) {
    struct Grid {
        const char* name;
        std::vector<double> xs, ys;
    };
    const std::vector<Grid> grids = {
        {"log-log", {1, 2, 5, 10, 100, 1e4}, {3, 2.5, 1e-3, 0.7, 40, 1e6}},
        {"zeros and a step", {1, 2, 2, 4, 8, 9}, {0, 1, 5, 5, 0, 3}},
        {"two points", {1e-5, 2e7}, {26.9, 0.25}},
        {"crowded low end",
         {1, 1.001, 1.002, 1.003, 1.004, 1.005, 1.006, 1.007, 1.008, 1.009, 1.01, 1.011, 1.012, 1e6},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.name);
        std::vector<double> queries;
        // Climbing through every interval, grid points included, then down
        // again, then jumping about, with points outside the grid.
        const double lo = g.xs.front(), hi = g.xs.back();
        for (int i = 0; i <= 64; ++i) queries.push_back(lo * std::pow(hi / lo, i / 64.0));
        queries.insert(queries.end(), g.xs.begin(), g.xs.end());
        for (int i = 64; i >= 0; --i) queries.push_back(lo * std::pow(hi / lo, i / 64.0));
        for (int i = 0; i < 64; ++i) queries.push_back(lo * std::pow(hi / lo, ((i * 37) % 64) / 63.0));
        queries.push_back(std::nextafter(lo, 0.0));
        queries.push_back(std::nextafter(hi, 1e300));
        queries.push_back(hi);
        queries.push_back(lo);
        std::vector<double> memory(GridLogs::bytes(g.xs.size()) / sizeof(double) + 1);
        const GridLogs logs = GridLogs::make(g.xs, g.ys, memory.data());
        for (std::size_t i = 0; i < g.xs.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(logs.ln_x[i]), std::bit_cast<std::uint64_t>(std::log(g.xs[i])));
        }
        for (double x : queries) {
            const auto want = interpolate_on_grid(g.xs, g.ys, x);
            double v = 0.0;
            const std::optional<double> got =
                interpolate_on_grid_logs(g.xs, g.ys, logs, x, std::log(x), v)
                    ? std::optional<double>(v)
                    : std::nullopt;
            const auto got_ln = interpolate_on_grid_ln(g.xs, g.ys, x, std::log(x));
            ASSERT_EQ(got.has_value(), want.has_value()) << x;
            ASSERT_EQ(got_ln.has_value(), want.has_value()) << x;
            if (want) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*want)) << x;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(*got_ln), std::bit_cast<std::uint64_t>(*want)) << x;
            }
        }
    }
}

}  // namespace
}  // namespace korvane
