#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "composition.hpp"
#include "material.hpp"
#include "nuclide_data.hpp"

using namespace korvane;

namespace {

std::string error_of(const Result<Expansion>& r) { return r ? std::string("<ok>") : r.error().message(); }

double mass(const char* nuclide) { return *atomic_mass(nuclide); }

double abundance(const char* element, const char* nuclide) {
    auto isotopes = natural_abundances(element);
    for (const auto& [n, a] : *isotopes)
        if (n == nuclide) return a;
    return -1.0;
}

}  // namespace

TEST(Composition, FormulaErrorMessages) {
    const std::string p = "failed to parse chemical formula: ";
    struct Case {
        const char* key;
        std::string message;
    } cases[] = {
        {"", p + "empty formula: ''"},
        {"Ca(OH)2", p + "unexpected character '(' at position 2 in 'Ca(OH)2'"},
        {"h2o", p + "unexpected character 'h' at position 0 in 'h2o'"},
        {"H2 O", p + "unexpected character ' ' at position 2 in 'H2 O'"},
        {"H-2", p + "unexpected character '-' at position 1 in 'H-2'"},
        // Positions count characters: the multi-byte character is one position
        // and is shown whole.
        {"H\u00e9", p + "unexpected character '\u00e9' at position 1 in 'H\u00e9'"},
        {"\u20acH", p + "unexpected character '\u20ac' at position 0 in '\u20acH'"},
        {"H2O\u00e9", p + "unexpected character '\u00e9' at position 3 in 'H2O\u00e9'"},
        {"H1.2.3O", p + "invalid number '1.2.3' in 'H1.2.3O'"},
        {"H.O", p + "invalid number '.' in 'H.O'"},
        {"O2..", p + "invalid number '2..' in 'O2..'"},
        // Unknown symbols are not wrapped in the formula prefix.
        {"Xx", "unknown element: Xx"},
        {"Hgx2", "unknown element: Hgx"},
        {"Xx(", "unknown element: Xx"},
        // A real element without a natural composition fails on expansion.
        {"Tc", "unknown element: Tc"},
        {"TcO2", "unknown element: Tc"},
        // Every symbol is checked before any element is expanded.
        {"TcXx", "unknown element: Xx"},
        {"PuO2(", p + "unexpected character '(' at position 4 in 'PuO2('"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(expand_entry(c.key)), c.message) << c.key;
}

TEST(Composition, CountsAndClassification) {
    struct Case {
        const char* formula;
        std::vector<std::pair<std::string, double>> tokens;
    } cases[] = {
        {"H2O", {{"H", 2.0}, {"O", 1.0}}},
        {"Fe2.5O.5", {{"Fe", 2.5}, {"O", 0.5}}},
        {"C5.H0", {{"C", 5.0}, {"H", 0.0}}},
        {"U235O2", {{"U", 235.0}, {"O", 2.0}}},
    };
    for (const auto& c : cases) {
        auto t = parse_formula(c.formula);
        ASSERT_TRUE(t) << c.formula;
        ASSERT_EQ(t->size(), c.tokens.size()) << c.formula;
        for (std::size_t i = 0; i < t->size(); ++i) {
            EXPECT_EQ((*t)[i].symbol, c.tokens[i].first) << c.formula;
            EXPECT_EQ((*t)[i].count, c.tokens[i].second) << c.formula;
        }
    }

    // A nuclide name is a nuclide, not a formula; "Fe60" is not in the
    // registry and so is read as 60 iron atoms.
    auto u = expand_entry("U235");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 1u);
    EXPECT_EQ((*u)[0], (std::pair<std::string, double>("U235", mass("U235"))));
    auto fe60 = expand_entry("Fe60");
    ASSERT_TRUE(fe60);
    ASSERT_EQ(fe60->size(), 4u);
    EXPECT_EQ((*fe60)[1].first, "Fe56");
    EXPECT_EQ((*fe60)[1].second, (mass("Fe56") * abundance("Fe", "Fe56")) * 60.0);

    // Formula expansion keeps token order and repeats nuclides of repeated
    // elements: C, H, C, O, O, H each with their natural isotopes.
    auto acid = expand_entry("CH3COOH");
    ASSERT_TRUE(acid);
    std::vector<std::string> names;
    for (const auto& [n, w] : *acid) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"C12", "C13", "H1", "H2", "C12", "C13", "O16", "O17", "O18", "O16",
                                               "O17", "O18", "H1", "H2"}));
    EXPECT_EQ((*acid)[2].second, (mass("H1") * abundance("H", "H1")) * 3.0);
}

TEST(Composition, MergeSumsAndSortsByBytes) {
    Expansion in = {{"O16", 1.0}, {"H1", 2.0}, {"Fe56", 3.0}, {"O1", 0.5}, {"H1", 4.0}, {"Fe54", 5.0}, {"H1", 0.25}};
    Expansion want = {{"Fe54", 5.0}, {"Fe56", 3.0}, {"H1", 6.25}, {"O1", 0.5}, {"O16", 1.0}};
    EXPECT_EQ(merge_nuclides(in), want);
    EXPECT_TRUE(merge_nuclides({}).empty());
}

namespace {

// mass_fractions written out step by step as the model defines it: expand
// each key on the spot, build the working list, normalise, merge.
Result<NuclideFractions> reference_fractions(const Material& m) {
    for (const auto& [k, f] : m.composition())
        if (f <= 0.0) return fail(CalcError::invalid_composition());
    const bool atom = m.fraction() == "atom";
    if (!atom && m.fraction() != "mass") return fail(CalcError::invalid_composition());
    Expansion work;
    for (const auto& [key, f] : m.composition()) {
        auto e = expand_entry(key);
        if (!e) return fail(e.error());
        double s = 0.0;
        for (const auto& [n, w] : *e) s += w;
        for (const auto& [n, w] : *e) work.emplace_back(n, atom ? s * ((f * w) / s) : (f * w) / s);
    }
    double t = 0.0;
    for (const auto& [n, v] : work) t += v;
    if (atom && (work.empty() || t <= 0.0)) return fail(CalcError::invalid_composition());
    for (auto& [n, v] : work) v /= t;
    return merge_nuclides(std::move(work));
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

TEST(Material, MassFractionsAreBitwiseTheDefinedSums) {
    struct Case {
        std::vector<std::pair<std::string, double>> composition;
        const char* mode;
    } cases[] = {
        {{{"H", 0.008485}, {"C", 0.050064}, {"O", 0.473483}, {"Mg", 0.024183}, {"Al", 0.036063},
          {"Si", 0.1451}, {"S", 0.00297}, {"K", 0.001697}, {"Ca", 0.246924}, {"Fe", 0.011031}},
         "mass"},
        {{{"CH3COOH", 3.0}, {"Fe", 1.0}, {"Fe56", 0.5}, {"H2O", 2.0}, {"O16", 0.1}}, "atom"},
        {{{"CH3COOH", 3.0}, {"Fe", 1.0}, {"Fe56", 0.5}, {"H2O", 2.0}, {"O16", 0.1}}, "mass"},
        {{{"U235O2", 1.0}, {"B4C", 0.3}}, "atom"},
    };
    for (const auto& c : cases) {
        auto m = Material::create(c.composition, c.mode, 2.3);
        ASSERT_TRUE(m);
        auto got = m->mass_fractions();
        auto want = reference_fractions(*m);
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].first, (*want)[i].first);
            EXPECT_EQ(bits((*got)[i].second), bits((*want)[i].second)) << (*got)[i].first;
        }
        // A copy answers the same.
        Material copy = *m;
        EXPECT_EQ(copy.mass_fractions(), got);
        // The values alone (kept once worked out) are those values, for
        // threads asking at once, the material and its copy.
        std::vector<std::vector<double>> values(6, std::vector<double>(got->size()));
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < values.size(); ++t)
            threads.emplace_back([&, t] { EXPECT_FALSE((t % 2 ? copy : *m).fraction_values(values[t])); });
        for (auto& th : threads) th.join();
        for (const auto& v : values)
            for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ(bits(v[i]), bits((*got)[i].second));
    }
}

TEST(Material, ErrorsAndTheirPrecedence) {
    using C = std::vector<std::pair<std::string, double>>;
    auto create_error = [](C comp, const char* mode, double density) {
        auto m = Material::create(std::move(comp), mode, density);
        return m ? std::string("<ok>") : m.error().message();
    };
    const std::string bad_comp = "invalid composition: fractions must be > 0";
    EXPECT_EQ(create_error({}, "mass", 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(create_error({{"Fe", 1.0}}, "mass", -2.5), "invalid density: -2.5 g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(create_error({}, "mass", 1.0), bad_comp);
    EXPECT_EQ(create_error({{"Fe", 1.0}, {"O", 0.0}}, "mass", 1.0), bad_comp);
    EXPECT_EQ(create_error({{"Fe", -1.0}}, "mass", 1.0), bad_comp);
    // Numbers that are not numbers would make every dose NaN.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(create_error({{"Fe", 1.0}}, "mass", nan), "invalid density: NaN g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(create_error({{"Fe", 1.0}}, "mass", inf), "invalid density: inf g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(create_error({{"Fe", 1.0}, {"O", nan}}, "mass", 1.0), bad_comp);
    EXPECT_EQ(create_error({{"Fe", inf}}, "mass", 1.0), bad_comp);

    // Keys and mode are only looked at when mass fractions are asked for;
    // the mode is checked before any key, and the first bad key wins.
    auto fractions_error = [](C comp, const char* mode) {
        auto m = Material::create(std::move(comp), mode, 1.0);
        if (!m) return std::string("create failed");
        auto f = m->mass_fractions();
        return f ? std::string("<ok>") : f.error().message();
    };
    EXPECT_EQ(fractions_error({{"Fe", 1.0}}, "volume"), bad_comp);
    EXPECT_EQ(fractions_error({{"Xx", 1.0}}, "Mass"), bad_comp);
    EXPECT_EQ(fractions_error({{"Fe", 1.0}, {"Xx", 1.0}, {"Ca(OH)2", 1.0}}, "atom"), "unknown element: Xx");
    EXPECT_EQ(fractions_error({{"Ca(OH)2", 1.0}, {"Xx", 1.0}}, "mass"),
              "failed to parse chemical formula: unexpected character '(' at position 2 in 'Ca(OH)2'");
}

TEST(Material, RestoreGivesBackTheMaterialAsItWas) {
    using C = std::vector<std::pair<std::string, double>>;
    auto a = Material::create({{"H2O", 1.0}}, "mass", 1.0);
    auto b = Material::create({{"Fe", 0.7}, {"Cr", 0.2}, {"Ni", 0.1}}, "mass", 7.9);
    ASSERT_TRUE(a && b);
    auto mixed = Material::volume_mix(*a, *b, 0.0, 1.0);  // water's nuclides with share 0
    auto atom = Material::create({{"H", 2.0}, {"O", 1.0}}, "atom", 1.0);
    auto odd_mode = Material::create({{"Fe", 1.0}}, "volume", 7.9);
    auto bad_key = Material::create({{"Xx", 1.0}}, "mass", 1.0);
    ASSERT_TRUE(mixed && atom && odd_mode && bad_key);
    for (const Material* m : {&*a, &*b, &*mixed, &*atom, &*odd_mode, &*bad_key}) {
        auto r = Material::restore(m->composition(), m->fraction(), m->density());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->composition(), m->composition());
        EXPECT_EQ(r->fraction(), m->fraction());
        EXPECT_EQ(bits(r->density()), bits(m->density()));
        EXPECT_EQ(r->mass_fractions(), m->mass_fractions());  // values and errors alike
    }

    // What no material can hold is refused.
    auto error = [](C comp, double density) {
        auto m = Material::restore(std::move(comp), "mass", density);
        return m ? std::string("<ok>") : m.error().message();
    };
    EXPECT_EQ(error({{"Fe", 1.0}}, 0.0), "invalid density: 0 g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(error({}, 1.0), "invalid composition: fractions must be > 0");
    EXPECT_EQ(error({{"Fe", 1.0}, {"O", -0.1}}, 1.0), "invalid composition: fractions must be > 0");
    EXPECT_EQ(error({{"Fe", 1.0}, {"O", 0.0}}, 1.0), "<ok>");
    EXPECT_EQ(error({{"Fe", 1.0}}, std::numeric_limits<double>::infinity()),
              "invalid density: inf g/cm\u00b3 (must be > 0)");
    EXPECT_EQ(error({{"Fe", 1.0}, {"O", std::numeric_limits<double>::quiet_NaN()}}, 1.0),
              "invalid composition: fractions must be > 0");
}
