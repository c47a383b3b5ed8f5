#include "material.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "composition.hpp"
#include "nuclide_data.hpp"

namespace korvane {

// The composition's keys expanded once. The arithmetic of mass_fractions()
// still runs on every call; only the classification, parsing, registry
// lookups and sorting, which depend on nothing but the keys, are done here.
struct Material::Plan {
    struct Key {
        std::uint32_t end;  // one past the key's last nuclide in `weight`
        double sum;         // the key's mass weights summed in order
    };
    std::optional<CalcError> error;  // first key that fails to expand
    std::vector<Key> keys;           // one per composition entry
    std::vector<double> weight;      // every key's nuclides, back to back
    std::vector<std::uint32_t> slot;  // index in `names` of each of them
    std::vector<std::string> names;   // distinct nuclides in byte order
    std::vector<ResolvedNuclide> resolved;  // one per name, viewing `names`
    // The mass fraction values of the material (and its copies) that made
    // this plan, one per name: they never change, so the first call of
    // fraction_values() keeps them here (published with a compare-and-swap).
    mutable std::atomic<const double*> values{nullptr};

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() { delete[] values.load(std::memory_order_acquire); }
};

namespace {

enum class Mode { Mass, Atom, Invalid };

Mode mode_of(const std::string& fraction) {
    if (fraction == "mass") return Mode::Mass;
    if (fraction == "atom") return Mode::Atom;
    return Mode::Invalid;
}

bool all_positive(const std::vector<std::pair<std::string, double>>& composition) {
    // Written as "not > 0" so that the test matches "any fraction <= 0"
    // exactly: a NaN fraction is not <= 0 and passes.
    return std::none_of(composition.begin(), composition.end(), [](const auto& e) { return e.second <= 0.0; });
}

// What a material may be built from: a finite density > 0 and finite
// fractions (> 0 for a new material, >= 0 for a restored one, whose mixer
// may have given a component a zero share).
bool density_ok(double density) { return density > 0.0 && std::isfinite(density); }

bool fractions_ok(const std::vector<std::pair<std::string, double>>& composition, bool zero_allowed) {
    return std::all_of(composition.begin(), composition.end(), [&](const auto& e) {
        return std::isfinite(e.second) && (e.second > 0.0 || (zero_allowed && e.second == 0.0));
    });
}

// Mass contributed by one nuclide of a key with fraction f, whose weight is w
// and whose key's weights sum to s. The order of the operations is part of
// the result.
inline double working_value(bool atom, double f, double w, double s) {
    return atom ? s * ((f * w) / s) : (f * w) / s;
}

}  // namespace

std::shared_ptr<const Material::Plan> Material::make_plan(
    const std::vector<std::pair<std::string, double>>& composition) {
    auto plan = std::make_shared<Plan>();
    std::vector<std::string> nuclides;
    plan->keys.reserve(composition.size());
    for (const auto& [key, f] : composition) {
        auto e = expand_entry(key);
        if (!e) {
            plan->error = std::move(e.error());
            plan->keys.clear();
            plan->weight.clear();
            return plan;
        }
        double s = 0.0;
        for (auto& [nuclide, w] : *e) {
            s += w;
            plan->weight.push_back(w);
            nuclides.push_back(std::move(nuclide));
        }
        plan->keys.push_back(Plan::Key{static_cast<std::uint32_t>(plan->weight.size()), s});
    }
    plan->names = nuclides;
    std::sort(plan->names.begin(), plan->names.end());
    plan->names.erase(std::unique(plan->names.begin(), plan->names.end()), plan->names.end());
    plan->slot.reserve(nuclides.size());
    for (const auto& n : nuclides) {
        auto it = std::lower_bound(plan->names.begin(), plan->names.end(), n);
        plan->slot.push_back(static_cast<std::uint32_t>(it - plan->names.begin()));
    }
    // Table entries of each nuclide; `names` no longer changes, so views
    // into its strings stay valid for the life of the plan.
    plan->resolved.reserve(plan->names.size());
    for (const std::string& name : plan->names) {
        ResolvedNuclide r;
        r.name = name;
        r.removal = find_removal_record(name);
        r.element = nuclide_to_element(r.name);
        const ResolvedNuclide* prev = plan->resolved.empty() ? nullptr : &plan->resolved.back();
        // Nuclides of one element sit together in the sorted list.
        r.photon = prev && prev->element == r.element ? prev->photon : find_photon_record(r.element);
        r.mass = find_atomic_mass(name);
        r.gamma = lookup_gamma_nuclide(name);
        if (prev && prev->photon && r.photon) {
            // Equal arrays are stored once in the data blob, so two records
            // are the same table exactly when both their arrays are.
            r.photon_as_previous =
                prev->photon->x.data() == r.photon->x.data() && prev->photon->y.data() == r.photon->y.data();
        }
        plan->resolved.push_back(r);
    }
    return plan;
}

Result<Material> Material::create(std::vector<std::pair<std::string, double>> composition, std::string fraction,
                                  double density) {
    if (!density_ok(density)) return fail(CalcError::invalid_density(density));
    if (composition.empty() || !fractions_ok(composition, false)) return fail(CalcError::invalid_composition());
    Material m(std::move(composition), std::move(fraction), density);
    // A material whose fraction mode is not known can never give mass
    // fractions, so its keys are not worth expanding.
    if (mode_of(m.fraction_) != Mode::Invalid) m.plan_ = make_plan(m.composition_);
    return m;
}

Result<Material> Material::restore(std::vector<std::pair<std::string, double>> composition, std::string fraction,
                                   double density) {
    if (!density_ok(density)) return fail(CalcError::invalid_density(density));
    if (composition.empty() || !fractions_ok(composition, true)) return fail(CalcError::invalid_composition());
    Material m(std::move(composition), std::move(fraction), density);
    // The same plan as create() or a mixer would have made.
    if (all_positive(m.composition_) && mode_of(m.fraction_) != Mode::Invalid) m.plan_ = make_plan(m.composition_);
    return m;
}

Result<const Material::Plan*> Material::checked_plan(std::shared_ptr<const Plan>& scratch) const {
    if (!all_positive(composition_)) return fail(CalcError::invalid_composition());
    if (mode_of(fraction_) == Mode::Invalid) return fail(CalcError::invalid_composition());
    if (plan_) return plan_.get();
    scratch = make_plan(composition_);
    return scratch.get();
}

Result<NuclideFractions> Material::mass_fractions() const {
    std::shared_ptr<const Plan> scratch;
    auto plan = checked_plan(scratch);
    if (!plan) return fail(std::move(plan.error()));
    return fractions_from(**plan);
}

std::span<const ResolvedNuclide> Material::nuclides() const noexcept {
    if (!plan_ || plan_->error) return {};
    return plan_->resolved;
}

std::optional<CalcError> Material::fraction_values(std::span<double> out) const {
    std::shared_ptr<const Plan> scratch;
    auto plan = checked_plan(scratch);
    if (!plan) return std::move(plan.error());
    const Plan& p = **plan;
    if (&p != plan_.get() || p.error || out.size() != p.names.size()) return values_from(p, out);
    if (const double* kept = p.values.load(std::memory_order_acquire)) {
        std::copy(kept, kept + out.size(), out.begin());
        return std::nullopt;
    }
    if (auto e = values_from(p, out)) return e;
    if (auto* fresh = new (std::nothrow) double[out.size()]) {
        std::copy(out.begin(), out.end(), fresh);
        const double* expected = nullptr;
        if (!p.values.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
    }
    return std::nullopt;
}

std::optional<CalcError> Material::values_from(const Plan& plan, std::span<double> out) const {
    if (plan.error) return *plan.error;
    if (out.size() != plan.names.size()) throw std::logic_error("mass fraction buffer of the wrong size");
    const bool atom = mode_of(fraction_) == Mode::Atom;

    // Working values, one per nuclide of every key in composition order,
    // summed in that order; kept for the normalisation below.
    std::array<double, 64> small;
    std::vector<double> large;
    double* working = small.data();
    if (plan.weight.size() > small.size()) {
        large.resize(plan.weight.size());
        working = large.data();
    }
    double total = 0.0;
    std::size_t j = 0;
    for (std::size_t k = 0; k < plan.keys.size(); ++k) {
        const double f = composition_[k].second;
        const double s = plan.keys[k].sum;
        for (; j < plan.keys[k].end; ++j) total += working[j] = working_value(atom, f, plan.weight[j], s);
    }
    if (atom && (plan.weight.empty() || total <= 0.0)) return CalcError::invalid_composition();

    // Normalise and merge: each nuclide's sum starts at 0.0 and takes its
    // normalised values in list order.
    std::fill(out.begin(), out.end(), 0.0);
    for (j = 0; j < plan.weight.size(); ++j) out[plan.slot[j]] += working[j] / total;
    return std::nullopt;
}

Result<NuclideFractions> Material::fractions_from(const Plan& plan) const {
    std::vector<double> values(plan.names.size());
    if (auto e = values_from(plan, values)) return fail(std::move(*e));
    NuclideFractions out;
    out.reserve(plan.names.size());
    for (std::size_t i = 0; i < plan.names.size(); ++i) out.emplace_back(plan.names[i], values[i]);
    return out;
}

namespace {

// Neither fraction negative, and a positive, finite sum to normalise by: a
// sum that overflows (1e308 + 1e308) or is NaN would turn the shares into
// 0 / 0 and inf / inf.
bool mixing_fractions_ok(double frac_a, double frac_b) {
    return !(frac_a < 0.0 || frac_b < 0.0 || !(frac_a + frac_b > 0.0) || !std::isfinite(frac_a + frac_b));
}

// Per nuclide, 0.0 + w_a * x_a + w_b * x_b in that order; both lists are
// sorted by name with unique names, and so is the result.
std::vector<std::pair<std::string, double>> accumulate(const NuclideFractions& a, double w_a,
                                                       const NuclideFractions& b, double w_b) {
    std::vector<std::pair<std::string, double>> out;
    out.reserve(a.size() + b.size());
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        const bool take_a = i < a.size() && (j == b.size() || a[i].first <= b[j].first);
        const bool take_b = j < b.size() && (i == a.size() || b[j].first <= a[i].first);
        double v = 0.0;
        if (take_a) v += w_a * a[i].second;
        if (take_b) v += w_b * b[j].second;
        out.emplace_back(take_a ? a[i].first : b[j].first, v);
        if (take_a) ++i;
        if (take_b) ++j;
    }
    return out;
}

}  // namespace

Material Material::mixed(std::vector<std::pair<std::string, double>> composition, double density) {
    Material m(std::move(composition), "mass", density);
    // A component given a zero share leaves its nuclides with fraction 0:
    // such a material exists but cannot give mass fractions.
    if (all_positive(m.composition_)) m.plan_ = make_plan(m.composition_);
    return m;
}

Result<Material> Material::volume_mix(const Material& a, const Material& b, double frac_a, double frac_b) {
    if (!mixing_fractions_ok(frac_a, frac_b)) return fail(CalcError::invalid_composition());
    auto fa = a.mass_fractions();
    if (!fa) return fail(std::move(fa.error()));
    auto fb = b.mass_fractions();
    if (!fb) return fail(std::move(fb.error()));
    const double s = frac_a + frac_b;
    const double p_a = (frac_a / s) * a.density_;
    const double p_b = (frac_b / s) * b.density_;
    const double density = p_a + p_b;
    // An infinite density, or one that underflows to 0, leaves no mass shares.
    if (!(density > 0.0) || !std::isfinite(density)) return fail(CalcError::invalid_density(density));
    const double w_a = p_a / density;
    const double w_b = p_b / density;
    return mixed(accumulate(*fa, w_a, *fb, w_b), density);
}

Result<Material> Material::mass_mix(const Material& a, const Material& b, double frac_a, double frac_b) {
    if (!mixing_fractions_ok(frac_a, frac_b)) return fail(CalcError::invalid_composition());
    auto fa = a.mass_fractions();
    if (!fa) return fail(std::move(fa.error()));
    auto fb = b.mass_fractions();
    if (!fb) return fail(std::move(fb.error()));
    const double s = frac_a + frac_b;
    const double w_a = frac_a / s;
    const double w_b = frac_b / s;
    const double density = 1.0 / (w_a / a.density_ + w_b / b.density_);
    if (!(density > 0.0) || !std::isfinite(density)) return fail(CalcError::invalid_density(density));
    return mixed(accumulate(*fa, w_a, *fb, w_b), density);
}

}  // namespace korvane
