// Registry of element symbols, nuclide atomic masses and natural isotopic
// compositions.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace korvane {

struct NaturalIsotope {
    std::string_view nuclide;
    double abundance;  // atom fraction
    double mass;       // u
};

// Symbols indexed by atomic number; index 0 is the empty text.
std::span<const std::string_view> element_symbols() noexcept;

bool is_element_symbol(std::string_view text) noexcept;
bool is_nuclide_name(std::string_view text) noexcept;
Result<double> atomic_mass(std::string_view nuclide);
Result<std::vector<std::pair<std::string, double>>> natural_abundances(std::string_view element);
// Allocation-free views for hot paths: null when the name is unknown.
const double* find_atomic_mass(std::string_view nuclide) noexcept;
// Natural isotopes in ascending mass number, or an empty optional-like null
// pointer when the element has no natural composition.
const std::vector<NaturalIsotope>* find_natural_isotopes(std::string_view element) noexcept;
// Element part of a nuclide name ("Fe56" -> "Fe"); the whole text when it is
// not letters followed by a 32-bit decimal number.
std::string_view nuclide_to_element(std::string_view name) noexcept;

}  // namespace korvane
