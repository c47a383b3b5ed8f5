#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "error.hpp"
#include "format.hpp"

using namespace korvane;

TEST(Format, PlainForm) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {2.0, "2"},           {-1.0, "-1"},          {14100000.0, "14100000"}, {1e-7, "0.0000001"},
        {0.1, "0.1"},         {1.5, "1.5"},          {0.0, "0"},               {-0.0, "-0"},
        {1e20, "100000000000000000000"},              {1e-5, "0.00001"},        {7.874, "7.874"},
        {235.04393, "235.04393"},                     {123456.789, "123456.789"},
        {std::nan(""), "NaN"}, {inf, "inf"},         {-inf, "-inf"},           {5e-324, nullptr},
    };
    for (const auto& c : cases) {
        if (!c.want) continue;
        EXPECT_EQ(fmt_plain(c.v), c.want) << c.want;
    }
    // The smallest subnormal is written out in full: 0.000...0005 with 323 zeros after the point.
    std::string tiny = fmt_plain(5e-324);
    EXPECT_EQ(tiny.size(), 2u + 323u + 1u);
    EXPECT_EQ(tiny.substr(0, 4), "0.00");
    EXPECT_EQ(tiny.back(), '5');
}

TEST(Format, DebugForm) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {1.0, "1.0"},       {0.5, "0.5"},          {0.0, "0.0"},         {-0.0, "-0.0"},      {1e-5, "1e-5"},
        {1.5e16, "1.5e16"}, {1e16, "1e16"},        {9999999999999998.0, "9999999999999998.0"},
        {1e-4, "0.0001"},   {-2.5e-7, "-2.5e-7"}, {100.0, "100.0"},     {0.11190, "0.1119"},
        {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_debug(c.v), c.want) << c.want;
}

TEST(Format, ScientificThreeDecimals) {
    struct Case {
        double v;
        const char* want;
    } cases[] = {
        {1.234e-5, "1.234e-5"}, {1.0, "1.000e0"},      {-2500.0, "-2.500e3"}, {7.957747154594767e-4, "7.958e-4"},
        {0.0, "0.000e0"},       {1e300, "1.000e300"}, {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_sci3(c.v), c.want) << c.want;
    EXPECT_EQ(fmt_fixed3(5.5), "5.500");
    EXPECT_EQ(fmt_fixed3(7.25), "7.250");
    EXPECT_EQ(fmt_fixed3(std::nan("")), "NaN");
}

TEST(Format, DebugText) {
    EXPECT_EQ(fmt_debug_str("AP"), "\"AP\"");
    EXPECT_EQ(fmt_debug_str("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(fmt_debug_str(std::string("t\tr\rn\n0\0x", 9)), "\"t\\tr\\rn\\n0\\0x\"");
    EXPECT_EQ(fmt_debug_str("\x01"), "\"\\u{1}\"");
    EXPECT_EQ(fmt_debug_str("\x7f"), "\"\\u{7f}\"");
    EXPECT_EQ(fmt_debug_str("H\xc3\xa9"), "\"H\xc3\xa9\"");  // printable non-ASCII kept
    EXPECT_EQ(fmt_debug_str("'"), "\"'\"");
    std::vector<std::string> names{"AP", "PA"};
    EXPECT_EQ(fmt_debug_str_list(names), "[\"AP\", \"PA\"]");
    std::vector<double> coeffs{0.5, 1.0};
    EXPECT_EQ(fmt_debug_list(coeffs), "[0.5, 1.0]");
}

TEST(Format, ErrorMessages) {
    EXPECT_EQ(CalcError::invalid_thickness(0).message(), "invalid layer thickness: 0 (must be > 0)");
    EXPECT_EQ(CalcError::invalid_source_strength(-1).message(), "invalid source strength: -1 (must be > 0)");
    EXPECT_EQ(CalcError::invalid_energy(-5).message(), "invalid energy: -5 eV (must be > 0)");
    EXPECT_EQ(CalcError::invalid_density(0).message(), "invalid density: 0 g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(CalcError::unknown_nuclide("Fe60").message(), "unknown nuclide: Fe60");
    EXPECT_EQ(CalcError::unknown_element("Tc").message(), "unknown element: Tc");
    EXPECT_EQ(CalcError::energy_out_of_range("H1", 25e6, 1e-5, 2e7).message(),
              "energy 25000000 eV is outside data range [0.00001, 20000000] for nuclide H1");
    EXPECT_EQ(CalcError::invalid_composition().message(), "invalid composition: fractions must be > 0");
    EXPECT_EQ(CalcError::unknown_dose_geometry("XY").message(),
              "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)");
    EXPECT_EQ(CalcError::formula_parse("empty formula: ''").message(),
              "failed to parse chemical formula: empty formula: ''");
    EXPECT_EQ(CalcError::data_load("dose missing").message(), "data loading error: dose missing");
}
