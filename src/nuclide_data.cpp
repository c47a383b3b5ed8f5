#include "nuclide_data.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace korvane {
namespace {

struct NuclideEntry {
    const char* name;
    double mass;
};
struct AbundanceEntry {
    const char* element;
    const char* nuclide;
    double fraction;
};

#include "registry_tables.inc"

constexpr std::array<std::string_view, 119> kElementSymbols = {
    "",   "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As",
    "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho",
    "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md",
    "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

// Each table is built once, on first use; C++ guarantees that the
// initialisation of a function-local static is thread-safe.
const std::unordered_map<std::string_view, std::size_t>& element_set() {
    static const auto table = [] {
        std::unordered_map<std::string_view, std::size_t> m;
        for (std::size_t z = 1; z < kElementSymbols.size(); ++z) m.emplace(kElementSymbols[z], z);
        return m;
    }();
    return table;
}

const std::unordered_map<std::string_view, double>& atomic_masses() {
    static const auto table = [] {
        std::unordered_map<std::string_view, double> m;
        for (const auto& e : kNuclides) m.emplace(e.name, e.mass);
        return m;
    }();
    return table;
}

const std::unordered_map<std::string_view, std::vector<NaturalIsotope>>& natural_table() {
    static const auto table = [] {
        std::unordered_map<std::string_view, std::vector<NaturalIsotope>> m;
        const auto& masses = atomic_masses();
        for (const auto& e : kAbundances) {
            auto it = masses.find(e.nuclide);
            double mass = it == masses.end() ? 0.0 : it->second;
            m[e.element].push_back(NaturalIsotope{e.nuclide, e.fraction, mass});
        }
        return m;
    }();
    return table;
}

}  // namespace

std::span<const std::string_view> element_symbols() noexcept { return kElementSymbols; }

bool is_element_symbol(std::string_view text) noexcept { return element_set().contains(text); }

bool is_nuclide_name(std::string_view text) noexcept { return atomic_masses().contains(text); }

const double* find_atomic_mass(std::string_view nuclide) noexcept {
    const auto& m = atomic_masses();
    auto it = m.find(nuclide);
    return it == m.end() ? nullptr : &it->second;
}

Result<double> atomic_mass(std::string_view nuclide) {
    if (const double* m = find_atomic_mass(nuclide)) return *m;
    return fail(CalcError::unknown_nuclide(std::string(nuclide)));
}

const std::vector<NaturalIsotope>* find_natural_isotopes(std::string_view element) noexcept {
    const auto& m = natural_table();
    auto it = m.find(element);
    return it == m.end() ? nullptr : &it->second;
}

Result<std::vector<std::pair<std::string, double>>> natural_abundances(std::string_view element) {
    const auto* iso = find_natural_isotopes(element);
    if (!iso) return fail(CalcError::unknown_element(std::string(element)));
    std::vector<std::pair<std::string, double>> out;
    out.reserve(iso->size());
    for (const auto& i : *iso) out.emplace_back(std::string(i.nuclide), i.abundance);
    return out;
}

std::string_view nuclide_to_element(std::string_view name) noexcept {
    std::size_t i = 0;
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
        i = 1;
        while (i < name.size() && name[i] >= 'a' && name[i] <= 'z') ++i;
    }
    if (i == 0 || i == name.size()) return name;
    std::uint64_t value = 0;
    for (std::size_t k = i; k < name.size(); ++k) {
        char c = name[k];
        if (c < '0' || c > '9') return name;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffULL) return name;
    }
    return name.substr(0, i);
}

}  // namespace korvane
