#include <gtest/gtest.h>

#include <cmath>

#include "nuclide_data.hpp"

using namespace korvane;

TEST(Registry, ElementSymbols) {
    EXPECT_EQ(element_symbols().size(), 119u);
    EXPECT_EQ(element_symbols()[26], "Fe");
    EXPECT_EQ(element_symbols()[118], "Og");
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{"", false}, {"Og", true}, {"fe", false}, {"Fe", true}, {"H", true}, {"Fe56", false}, {"Xx", false}};
    for (const auto& c : cases) EXPECT_EQ(is_element_symbol(c.text), c.want) << c.text;
}

TEST(Registry, NuclideNames) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {{"Fe56", true}, {"Fe", false}, {"Pu239", true}, {"Fe60", false}, {"Ag110_m1", false},
                 {"H3", true},   {"Tc99", true}, {"fe56", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_nuclide_name(c.text), c.want) << c.text;
}

TEST(Registry, TellingMasses) {
    struct Case {
        const char* nuclide;
        double mass;
    } cases[] = {{"H1", 1.007825},     {"H2", 2.014102},     {"He4", 4.002603},   {"C12", 12.0},
                 {"O16", 15.994915},   {"Fe56", 55.934936},  {"Tc99", 98.906255}, {"Pb208", 207.976652},
                 {"U235", 235.04393},  {"U238", 238.050788}, {"Cm246", 246.067224}};
    for (const auto& c : cases) {
        auto m = atomic_mass(c.nuclide);
        ASSERT_TRUE(m) << c.nuclide;
        EXPECT_EQ(*m, c.mass) << c.nuclide;
    }
    auto bad = atomic_mass("Fe60");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown nuclide: Fe60");
}

TEST(Registry, NaturalCompositions) {
    auto fe = natural_abundances("Fe");
    ASSERT_TRUE(fe);
    ASSERT_EQ(fe->size(), 4u);
    EXPECT_EQ((*fe)[0], (std::pair<std::string, double>{"Fe54", 0.05845}));
    EXPECT_EQ((*fe)[1], (std::pair<std::string, double>{"Fe56", 0.91754}));
    EXPECT_EQ((*fe)[3], (std::pair<std::string, double>{"Fe58", 0.00282}));
    auto h = natural_abundances("H");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->size(), 2u);  // no H3
    EXPECT_EQ((*h)[0].second, 0.999885);
    auto u = natural_abundances("U");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 3u);
    EXPECT_EQ((*u)[0], (std::pair<std::string, double>{"U234", 0.000054}));
    auto th = natural_abundances("Th");
    ASSERT_TRUE(th);
    ASSERT_EQ(th->size(), 1u);
    EXPECT_EQ((*th)[0], (std::pair<std::string, double>{"Th232", 1.0}));
    for (const char* sym : {"Pu", "Xx", "Tc", "Pm", ""}) {
        auto r = natural_abundances(sym);
        ASSERT_FALSE(r) << sym;
        EXPECT_EQ(r.error().message(), std::string("unknown element: ") + sym);
    }
    // Every natural composition sums to one within rounding, and 83 elements have one.
    int elements = 0, nuclides = 0;
    for (std::string_view sym : element_symbols()) {
        auto iso = natural_abundances(sym);
        if (!iso) continue;
        ++elements;
        double sum = 0;
        for (auto& [n, f] : *iso) {
            sum += f;
            ++nuclides;
            EXPECT_TRUE(is_nuclide_name(n));
        }
        EXPECT_NEAR(sum, 1.0, 2e-4) << sym;
    }
    EXPECT_EQ(elements, 83);
    EXPECT_EQ(nuclides, 287);
}

TEST(Registry, NuclideToElement) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {{"Fe56", "Fe"},        {"U235", "U"},         {"Fe", "Fe"},      {"H2O", "H2O"},
                 {"Ag110_m1", "Ag110_m1"}, {"fe56", "fe56"},    {"Fe99999999999", "Fe99999999999"},
                 {"Xx12", "Xx"},        {"Fe4294967295", "Fe"}, {"Fe4294967296", "Fe4294967296"},
                 {"", ""},              {"56", "56"},          {"H\xc3\xa9" "1", "H\xc3\xa9" "1"}};
    for (const auto& c : cases) EXPECT_EQ(nuclide_to_element(c.name), c.want) << c.name;
}
