#include "composition.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "nuclide_data.hpp"

namespace korvane {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes of the UTF-8 character starting at b (the lead byte and the
// continuation bytes after it).
std::size_t utf8_char_len(std::string_view s, std::size_t b) {
    std::size_t e = b + 1;
    while (e < s.size() && e - b < 4 && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) ++e;
    return e - b;
}

CalcError formula_error(std::string detail) { return CalcError::formula_parse(std::move(detail)); }

// A count is digits with at most one decimal point and at least one digit:
// "2", "2.5", ".5" and "5." are numbers; "." and "1.2.3" are not. No sign and
// no exponent ever reach here. Out-of-range values saturate to infinity or
// zero, as a decimal reader does.
bool read_count(std::string_view run, double& out) {
    int points = 0;
    int digits = 0;
    bool nonzero_integer_part = false;
    for (char c : run) {
        if (c == '.') {
            ++points;
        } else {
            ++digits;
            if (points == 0 && c != '0') nonzero_integer_part = true;
        }
    }
    if (points > 1 || digits == 0) return false;
    double v = 0.0;
    auto r = std::from_chars(run.data(), run.data() + run.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        v = nonzero_integer_part ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != run.data() + run.size()) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

Result<std::vector<FormulaToken>> parse_formula(std::string_view key) {
    std::vector<FormulaToken> tokens;
    const std::size_t n = key.size();
    // Every character accepted before an error is ASCII, so the byte index
    // is also the character position wherever an error is reported.
    std::size_t i = 0;
    while (i < n) {
        if (!is_upper(key[i])) {
            std::string detail = "unexpected character '";
            detail.append(key.substr(i, utf8_char_len(key, i)));
            detail += "' at position ";
            detail += std::to_string(i);
            detail += " in '";
            detail.append(key);
            detail += "'";
            return fail(formula_error(std::move(detail)));
        }
        const std::size_t start = i++;
        while (i < n && is_lower(key[i])) ++i;
        std::string_view symbol = key.substr(start, i - start);
        if (!is_element_symbol(symbol)) return fail(CalcError::unknown_element(std::string(symbol)));

        double count = 1.0;
        if (i < n && (is_digit(key[i]) || key[i] == '.')) {
            const std::size_t run_start = i;
            while (i < n && (is_digit(key[i]) || key[i] == '.')) ++i;
            std::string_view run = key.substr(run_start, i - run_start);
            if (!read_count(run, count)) {
                std::string detail = "invalid number '";
                detail.append(run);
                detail += "' in '";
                detail.append(key);
                detail += "'";
                return fail(formula_error(std::move(detail)));
            }
        }
        tokens.push_back(FormulaToken{std::string(symbol), count});
    }
    if (tokens.empty()) {
        std::string detail = "empty formula: '";
        detail.append(key);
        detail += "'";
        return fail(formula_error(std::move(detail)));
    }
    return tokens;
}

Result<Expansion> expand_element(std::string_view symbol) {
    const auto* isotopes = find_natural_isotopes(symbol);
    if (!isotopes) return fail(CalcError::unknown_element(std::string(symbol)));
    Expansion out;
    out.reserve(isotopes->size());
    for (const NaturalIsotope& iso : *isotopes) {
        const double* mass = find_atomic_mass(iso.nuclide);
        if (!mass) return fail(CalcError::unknown_nuclide(std::string(iso.nuclide)));
        out.emplace_back(std::string(iso.nuclide), *mass * iso.abundance);
    }
    return out;
}

Result<Expansion> expand_entry(std::string_view key) {
    if (const double* mass = find_atomic_mass(key)) {
        Expansion out;
        out.emplace_back(std::string(key), *mass);
        return out;
    }
    if (is_element_symbol(key)) return expand_element(key);

    // A chemical formula: every token is read and checked before any element
    // is expanded.
    auto tokens = parse_formula(key);
    if (!tokens) return fail(std::move(tokens.error()));
    Expansion out;
    for (const FormulaToken& t : *tokens) {
        auto element = expand_element(t.symbol);
        if (!element) return fail(std::move(element.error()));
        for (auto& [nuclide, w] : *element) out.emplace_back(std::move(nuclide), w * t.count);
    }
    return out;
}

Expansion merge_nuclides(Expansion list) {
    // A stable sort keeps equal names in list order, so each sum below adds
    // its weights in the order they were produced, starting from 0.0.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Expansion out;
    out.reserve(list.size());
    for (auto& [name, w] : list) {
        if (out.empty() || out.back().first != name) out.emplace_back(std::move(name), 0.0);
        out.back().second += w;
    }
    return out;
}

}  // namespace korvane
