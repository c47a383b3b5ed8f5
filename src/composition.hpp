// Composition keys (nuclide names, element symbols, chemical formulas) and
// their expansion into nuclides with mass weights.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace korvane {

// (nuclide name, mass weight in u): the share of the mass of one unit of a
// key (one atom, one natural atom, one formula unit) carried by the nuclide.
// Kept in the order produced; the same nuclide may appear more than once.
using Expansion = std::vector<std::pair<std::string, double>>;

// One element of a chemical formula with its count (1.0 when none is written).
struct FormulaToken {
    std::string symbol;
    double count = 1.0;
};

// Reads a formula such as "CH3COOH" or "Fe2O3" into its tokens and checks
// every symbol against the element table. Positions in messages count
// characters, not bytes.
Result<std::vector<FormulaToken>> parse_formula(std::string_view formula);

// A nuclide name gives itself with its atomic mass; an element symbol its
// natural isotopes; anything else is read as a chemical formula.
Result<Expansion> expand_entry(std::string_view key);

// Natural isotopes of an element, each weighted by atomic mass x abundance.
Result<Expansion> expand_element(std::string_view symbol);

// One entry per nuclide (weights summed in list order), sorted by name in
// byte order.
Expansion merge_nuclides(Expansion list);

}  // namespace korvane
