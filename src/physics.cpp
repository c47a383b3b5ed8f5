#include "physics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cancel.hpp"
#include "hash.hpp"
#include "nuclide_data.hpp"

namespace korvane {
namespace {

// Energy checks treat NaN like a non-positive energy: it never reaches the
// table interpolation.
bool bad_energy(double e) { return !(e > 0.0); }

}  // namespace

Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy) {
    if (!layer.material) return 0.0;
    auto fractions = layer.material->mass_fractions();
    if (!fractions) return fail(fractions.error());
    double sum = 0.0;
    for (const auto& [nuclide, w] : *fractions) {
        Result<double> sigma = particle == Particle::Neutron
                                   ? get_removal_cross_section(nuclide, energy)
                                   : get_photon_removal_xs(nuclide_to_element(nuclide), energy);
        if (!sigma) return fail(sigma.error());
        auto a = atomic_mass(nuclide);
        if (!a) return fail(a.error());
        sum += *sigma * kBarn * w * kAvogadro / *a;
    }
    return layer.material->density() * sum;
}

// ------------------------------------------------------------------ XsCache

namespace {

// A failed lookup, encoded in 32 bits: what failed (top three bits) and for
// which nuclide of the material's list (the rest). 0 means no failure.
enum FailKind : std::uint32_t { kFractions = 1, kNoRecord = 2, kOutOfRange = 3, kNoMass = 4 };
constexpr std::uint32_t kNuclideMask = (std::uint32_t{1} << 29) - 1;
constexpr std::uint32_t failure_code(FailKind kind, std::size_t nuclide) {
    return (static_cast<std::uint32_t>(kind) << 29) | (static_cast<std::uint32_t>(nuclide) & kNuclideMask);
}

}  // namespace

// Slot of a layer's material, by identity: a linear search while there are
// few slots, an open-addressing index (kept at most half full) beyond.
std::uint32_t XsCache::slot_for(const Material* m, std::vector<std::pair<const void*, std::uint32_t>>& index) {
    constexpr std::size_t kLinear = 16;
    const void* id = m->identity();
    const auto fresh = static_cast<std::uint32_t>(slots_.size());
    if (index.empty()) {
        for (std::uint32_t s = 0; s < slots_.size(); ++s)
            if (slots_[s].identity == id) return s;
    } else {
        const std::size_t mask = index.size() - 1;
        for (std::size_t h = mix(reinterpret_cast<std::uintptr_t>(id)) & mask;; h = (h + 1) & mask) {
            if (index[h].first == nullptr) break;
            if (index[h].first == id) return index[h].second;
        }
    }
    Slot slot;
    slot.material = m;
    slot.identity = id;
    slot.nuclides = m->nuclides();
    slots_.push_back(slot);
    if (slots_.size() >= kLinear && (index.empty() || slots_.size() * 2 > index.size())) {
        index.assign(index.empty() ? 64 : index.size() * 2, {nullptr, 0});
        const std::size_t mask = index.size() - 1;
        for (std::uint32_t s = 0; s < slots_.size(); ++s) {
            std::size_t h = mix(reinterpret_cast<std::uintptr_t>(slots_[s].identity)) & mask;
            while (index[h].first != nullptr) h = (h + 1) & mask;
            index[h] = {slots_[s].identity, s};
        }
    } else if (!index.empty()) {
        const std::size_t mask = index.size() - 1;
        std::size_t h = mix(reinterpret_cast<std::uintptr_t>(id)) & mask;
        while (index[h].first != nullptr) h = (h + 1) & mask;
        index[h] = {id, fresh};
    }
    return fresh;
}

XsCache::XsCache(std::span<const Layer> layers, bool across_energies, std::size_t budget_bytes)
    : across_energies_(across_energies), budget_left_(budget_bytes) {
    layer_slot_.resize(layers.size(), kVoid);
    std::vector<std::pair<const void*, std::uint32_t>> index;
    slots_.reserve(std::min<std::size_t>(layers.size(), 16));
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (const Material* m = layers[i].material.get()) layer_slot_[i] = slot_for(m, index);
    }
    // Room for the mass fractions of as many slots as the budget allows;
    // the others are worked out again whenever they are needed.
    std::size_t total = 0;
    for (Slot& s : slots_) {
        const std::size_t n = s.nuclides.size();
        if (!take_budget(n * sizeof(double))) {
            s.fractions_state = 3;
            continue;
        }
        s.fractions_at = total;
        total += n;
    }
    fraction_store_.resize(total);
}

bool XsCache::take_budget(std::size_t bytes) noexcept {
    if (bytes > budget_left_) return false;
    budget_left_ -= bytes;
    return true;
}

Result<std::span<const double>> XsCache::fractions(std::uint32_t slot) {
    Slot& s = slots_[slot];
    const std::size_t n = s.nuclides.size();
    if (s.fractions_state == 1) return std::span<const double>(fraction_store_.data() + s.fractions_at, n);
    // A failing material, or one past the budget, is worked out again (in
    // scratch space) whenever asked.
    std::span<double> dest;
    if (s.fractions_state == 0) {
        dest = std::span<double>(fraction_store_.data() + s.fractions_at, n);
    } else {
        fraction_scratch_.resize(n);
        dest = std::span<double>(fraction_scratch_.data(), n);
    }
    if (auto e = s.material->fraction_values(dest)) {
        if (s.fractions_state == 0) s.fractions_state = 2;
        return fail(std::move(*e));
    }
    if (s.fractions_state == 0) s.fractions_state = 1;
    return std::span<const double>(dest);
}

bool XsCache::compute(std::uint32_t slot, Particle particle, const LogEnergy& energy, double& value,
                      std::uint32_t& failure) {
    auto fr = fractions(slot);
    if (!fr) {
        failure = failure_code(kFractions, 0);
        return false;
    }
    const std::span<const double> w = *fr;
    const std::span<const ResolvedNuclide> nuclides = slots_[slot].nuclides;
    // First every lookup, in the plain routine's order (a nuclide's
    // cross-section, then its mass, then the next nuclide), then the sum.
    sigma_scratch_.resize(nuclides.size());
    double* sigma = sigma_scratch_.data();
    if (particle == Particle::Neutron) {
        for (std::size_t k = 0; k < nuclides.size(); ++k) {
            const ResolvedNuclide& n = nuclides[k];
            if (!n.removal) {
                failure = failure_code(kNoRecord, k);
                return false;
            }
            if (!value_on(*n.removal, energy, sigma[k])) {
                failure = failure_code(kOutOfRange, k);
                return false;
            }
            if (!n.mass) {
                failure = failure_code(kNoMass, k);
                return false;
            }
        }
    } else {
        // Nuclides of one element share the element's photon cross-section:
        // it is interpolated once, for the first of them.
        for (std::size_t k = 0; k < nuclides.size(); ++k) {
            const ResolvedNuclide& n = nuclides[k];
            if (!n.photon) {
                failure = failure_code(kNoRecord, k);
                return false;
            }
            if (k > 0 && n.photon_as_previous) {
                sigma[k] = sigma[k - 1];
            } else {
                if (!value_on(*n.photon, energy, sigma[k])) {
                    failure = failure_code(kOutOfRange, k);
                    return false;
                }
            }
            if (!n.mass) {
                failure = failure_code(kNoMass, k);
                return false;
            }
        }
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < nuclides.size(); ++k) sum += sigma[k] * kBarn * w[k] * kAvogadro / *nuclides[k].mass;
    value = slots_[slot].material->density() * sum;
    failure = 0;
    return true;
}

CalcError XsCache::error(std::uint32_t slot, Particle particle, double energy, std::uint32_t failure) {
    const std::size_t k = failure & kNuclideMask;
    const Slot& s = slots_[slot];
    switch (static_cast<FailKind>(failure >> 29)) {
    case kFractions:
        return fractions(slot).error();
    case kNoRecord:
        return particle == Particle::Neutron ? CalcError::unknown_nuclide(std::string(s.nuclides[k].name))
                                             : CalcError::unknown_element(std::string(s.nuclides[k].element));
    case kOutOfRange: {
        const ResolvedNuclide& n = s.nuclides[k];
        return particle == Particle::Neutron ? removal_xs_on(*n.removal, n.name, energy).error()
                                             : photon_xs_on(*n.photon, n.element, energy).error();
    }
    case kNoMass:
        break;
    }
    return CalcError::unknown_nuclide(std::string(s.nuclides[k].name));
}

void XsCache::begin_energy(int p, double energy) {
    if (across_energies_ && generation_[p] == 1) {
        // Leaving the first energy: from now on every value is kept in the
        // table, so those of the first energy go there too.
        const auto tag_of = [p](std::size_t slot) { return static_cast<std::uint32_t>((slot << 1 | p) + 1); };
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            const RowEntry& r = slots_[s].rows[p];
            if (r.generation == 1) table_.insert(current_bits_[p], tag_of(s), r.value, r.failure, *this);
        }
    }
    ++generation_[p];
    current_bits_[p] = std::bit_cast<std::uint64_t>(energy);
}

void XsCache::fill(std::uint32_t slot, int p, const LogEnergy& energy) {
    RowEntry& r = slots_[slot].rows[p];
    r.generation = generation_[p];
    const bool table = across_energies_ && generation_[p] > 1;
    const std::uint64_t bits = current_bits_[p];
    const auto tag = static_cast<std::uint32_t>((static_cast<std::size_t>(slot) << 1 | p) + 1);
    if (table) {
        if (const FlatTable::Entry* t = table_.find(bits, tag)) {
            r.value = t->value;
            r.failure = t->failure;
            return;
        }
    }
    r.value = 0.0;
    compute(slot, static_cast<Particle>(p), energy, r.value, r.failure);
    if (table) table_.insert(bits, tag, r.value, r.failure, *this);
}

const XsCache::FlatTable::Entry* XsCache::FlatTable::find(std::uint64_t bits, std::uint32_t tag) const noexcept {
    if (entries_.empty()) return nullptr;
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t h = mix(bits ^ (std::uint64_t{tag} * 0x9e3779b97f4a7c15ULL)) & mask;; h = (h + 1) & mask) {
        const Entry& e = entries_[h];
        if (e.tag == 0) return nullptr;
        if (e.tag == tag && e.bits == bits) return &e;
    }
}

void XsCache::FlatTable::place(const Entry& e) noexcept {
    const std::size_t mask = entries_.size() - 1;
    std::size_t h = mix(e.bits ^ (std::uint64_t{e.tag} * 0x9e3779b97f4a7c15ULL)) & mask;
    while (entries_[h].tag != 0) h = (h + 1) & mask;
    entries_[h] = e;
    ++used_;
}

void XsCache::FlatTable::insert(std::uint64_t bits, std::uint32_t tag, double value, std::uint32_t failure,
                                XsCache& owner) {
    if ((used_ + 1) * 2 > entries_.size()) {
        const std::size_t capacity = entries_.empty() ? 256 : entries_.size() * 2;
        if (!owner.take_budget(capacity * sizeof(Entry))) return;
        std::vector<Entry> old = std::move(entries_);
        entries_.assign(capacity, Entry{});
        used_ = 0;
        for (const Entry& e : old)
            if (e.tag != 0) place(e);
        // The old array goes back to the budget once it is freed.
        owner.budget_left_ += old.size() * sizeof(Entry);
    }
    place(Entry{bits, tag, failure, value});
}

void XsCache::FlatTable::clear() noexcept {
    for (Entry& e : entries_) e = Entry{};
    used_ = 0;
}

Result<double> XsCache::macro_xs(std::size_t layer, Particle particle, double energy) {
    return macro_xs(layer, particle, LogEnergy(energy));
}

Result<double> XsCache::macro_xs(std::size_t layer, Particle particle, const LogEnergy& energy) {
    const std::uint32_t slot = layer_slot_[layer];
    if (slot == kVoid) return 0.0;
    const int p = static_cast<int>(particle);
    if (generation_[p] == 0 || std::bit_cast<std::uint64_t>(energy.value) != current_bits_[p])
        begin_energy(p, energy.value);
    RowEntry& r = slots_[slot].rows[p];
    if (r.generation != generation_[p]) fill(slot, p, energy);
    if (r.failure != 0) return fail(error(slot, particle, energy.value, r.failure));
    return r.value;
}

Result<double> XsCache::dose_coefficient(Particle particle, std::string_view geometry, const LogEnergy& energy) {
    const int p = static_cast<int>(particle);
    const bool first = !dose_tables_[0] && !dose_tables_[1];
    if (first || geometry != dose_geometry_) {
        // Another geometry: its own tables and coefficients.
        dose_tables_[0].reset();
        dose_tables_[1].reset();
        dose_memo_.clear();
        dose_geometry_ = geometry;
    }
    if (!dose_tables_[p]) dose_tables_[p].emplace(particle, dose_geometry_);
    DoseTable& table = *dose_tables_[p];

    const std::uint64_t bits = std::bit_cast<std::uint64_t>(energy.value);
    const auto tag = static_cast<std::uint32_t>(p + 1);
    double v = 0.0;
    bool ok;
    if (const FlatTable::Entry* e = across_energies_ ? dose_memo_.find(bits, tag) : nullptr) {
        ok = e->failure == 0;
        v = e->value;
    } else {
        ok = table.value(energy, v);
        if (across_energies_) dose_memo_.insert(bits, tag, v, ok ? 0 : 1, *this);
    }
    if (ok) return v;
    return get_dose_coefficient(particle, geometry, energy.value);
}

// ---------------------------------------------------------------- DoseTable

DoseTable::DoseTable(Particle particle, std::string_view geometry)
    : particle_(particle), geometry_(geometry), record_(find_dose_record(particle, geometry)) {}

bool DoseTable::value(const LogEnergy& energy, double& out) noexcept {
    if (!record_) return false;
    return value_on(*record_, energy, out);
}

Result<double> DoseTable::at(const LogEnergy& energy) {
    double v;
    if (value(energy, v)) return v;
    return get_dose_coefficient(particle_, geometry_, energy.value);
}

// ---------------------------------------------------------------- routines

namespace {


// Optical thickness and outer radius of the stack at one energy.
struct Path {
    double tau = 0.0;
    double radius = 0.0;
};

Result<Path> optical_path(std::span<const Layer> layers, Particle particle, const LogEnergy& energy, XsCache& cache) {
    Path p;
    InterruptPoll<256> poll;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        poll();
        auto sigma = cache.macro_xs(i, particle, energy);
        if (!sigma) return fail(sigma.error());
        p.tau += *sigma * layers[i].thickness;
        p.radius += layers[i].thickness;
    }
    return p;
}

// Sum of the weights, by which each is divided. A sum <= 0 (an empty
// spectrum included) is reported as an invalid energy of 0; a NaN sum (a NaN
// weight, or +inf and -inf together) or an infinite one (an infinite weight,
// or finite weights overflowing) would turn every normalised weight into NaN
// or 0, and is reported as what it is: invalid weights.
Result<double> spectrum_total(const Spectrum& spectrum) {
    double w = 0.0;
    for (const auto& e : spectrum) w += e.second;
    if (std::isnan(w) || (std::isinf(w) && w > 0.0)) return fail(CalcError::invalid_spectrum_weights(w));
    if (!(w > 0.0)) return fail(CalcError::invalid_energy(0.0));
    return w;
}

// Flux of a stack at one valid energy (energy > 0).
Result<CalcResult> flux_at(std::span<const Layer> layers, Particle particle, const BuildupModel& model,
                           const LogEnergy& energy, XsCache& cache) {
    auto p = optical_path(layers, particle, energy, cache);
    if (!p) return fail(p.error());
    const double t = std::exp(-p->tau);
    const double b = model.evaluate(p->tau);
    const double r = p->radius;
    CalcResult res;
    res.flux = times_buildup(t * (1.0 / (r * (r * kFourPi))), b);
    res.optical_thickness = p->tau;
    res.transmission_fraction = t;
    res.buildup_factor = b;
    res.total_distance_cm = r;
    res.source_strength = 1.0;
    return res;
}

constexpr std::uint32_t kFirst = 0xffffffffu;

// For each spectrum entry, the index of an earlier entry with the same
// energy (bit for bit), or kFirst: a repeated energy reuses what its first
// occurrence computed. Empty when no energy can repeat (strictly increasing
// or strictly decreasing energies, the usual way spectra are written).
std::vector<std::uint32_t> repeated_energies(const Spectrum& spectrum) {
    std::vector<std::uint32_t> first;
    const std::size_t n = spectrum.size();
    bool up = true, down = true;
    for (std::size_t i = 1; i < n && (up || down); ++i) {
        up = up && spectrum[i - 1].first < spectrum[i].first;
        down = down && spectrum[i - 1].first > spectrum[i].first;
    }
    if (up || down) return first;
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> table(capacity, {0, kFirst});
    first.assign(n, kFirst);
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(spectrum[i].first);
        for (std::size_t h = mix(bits) & mask;; h = (h + 1) & mask) {
            auto& e = table[h];
            if (e.second == kFirst) {
                e = {bits, static_cast<std::uint32_t>(i)};
                break;
            }
            if (e.first == bits) {
                first[i] = e.second;
                break;
            }
        }
    }
    return first;
}

}  // namespace

Result<double> transmission(std::span<const Layer> layers, Particle particle, double energy, XsCache* cache) {
    if (bad_energy(energy)) return fail(CalcError::invalid_energy(energy));
    return with_cache(layers, cache, [&](XsCache& c) -> Result<double> {
        auto p = optical_path(layers, particle, LogEnergy(energy), c);
        if (!p) return fail(p.error());
        return std::exp(-p->tau);
    });
}

Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& model, double energy, XsCache* cache) {
    if (bad_energy(energy)) return fail(CalcError::invalid_energy(energy));
    return with_cache(layers, cache,
                      [&](XsCache& c) { return flux_at(layers, particle, model, LogEnergy(energy), c); });
}

Result<CalcResult> calculate_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& model, XsCache* cache) {
    if (const auto* spectrum = std::get_if<Spectrum>(&source.energy))
        return calculate_dose_rate_spectrum(layers, *spectrum, source.particle, model, geometry, cache);
    const double energy = std::get<double>(source.energy);
    if (bad_energy(energy)) return fail(CalcError::invalid_energy(energy));
    return with_cache(layers, cache, [&](XsCache& c) -> Result<CalcResult> {
        const LogEnergy e(energy);
        auto r = flux_at(layers, source.particle, model, e, c);
        if (!r) return r;
        auto h = c.dose_coefficient(source.particle, geometry, e);
        if (!h) return fail(h.error());
        r->dose = r->flux * *h * kPicoSievert;
        return r;
    });
}

namespace {

// Shared by the flux and dose spectrum routines: the weighted sums of the
// per-entry results.
Result<CalcResult> spectrum_average(std::span<const Layer> layers, const Spectrum& spectrum, Particle particle,
                                    const BuildupModel& model, const std::string_view* geometry, XsCache& cache) {
    auto total = spectrum_total(spectrum);
    if (!total) return fail(total.error());

    // What each entry contributes, kept for entries whose energy repeats.
    struct Entry {
        CalcResult r;
        double h = 0.0;
    };
    const std::vector<std::uint32_t> first = repeated_energies(spectrum);
    std::vector<Entry> kept(first.empty() ? 0 : spectrum.size());

    CalcResult acc;
    double dose = 0.0;
    InterruptPoll<16> poll;
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        poll();
        const auto& [energy, weight] = spectrum[i];
        const double w = weight / *total;
        Entry here;
        const Entry* entry = &here;
        if (!first.empty() && first[i] != kFirst) {
            entry = &kept[first[i]];
        } else {
            if (bad_energy(energy)) return fail(CalcError::invalid_energy(energy));
            const LogEnergy e(energy);
            auto r = flux_at(layers, particle, model, e, cache);
            if (!r) return r;
            here.r = *r;
            if (geometry) {
                auto h = cache.dose_coefficient(particle, *geometry, e);
                if (!h) return fail(h.error());
                here.h = *h;
            }
            if (!kept.empty()) kept[i] = here;
        }
        const CalcResult& r = entry->r;
        if (geometry) dose += (r.flux * entry->h * kPicoSievert) * w;
        acc.flux += r.flux * w;
        acc.optical_thickness += r.optical_thickness * w;
        acc.transmission_fraction += r.transmission_fraction * w;
        acc.buildup_factor += r.buildup_factor * w;
        acc.total_distance_cm = r.total_distance_cm;
    }
    if (geometry) acc.dose = dose;
    acc.source_strength = 1.0;
    return acc;
}

}  // namespace

Result<CalcResult> calculate_dose_rate_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                Particle particle, const BuildupModel& model,
                                                std::string_view geometry, XsCache* cache) {
    return with_cache(layers, cache, [&](XsCache& c) {
        return spectrum_average(layers, spectrum, particle, model, &geometry, c);
    });
}

Result<CalcResult> calculate_uncollided_flux_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                      Particle particle, const BuildupModel& model,
                                                      XsCache* cache) {
    return with_cache(layers, cache,
                      [&](XsCache& c) { return spectrum_average(layers, spectrum, particle, model, nullptr, c); });
}

namespace {

Result<double> transmission_average(std::span<const Layer> layers, const Spectrum& spectrum, Particle particle,
                                    XsCache& cache) {
    auto total = spectrum_total(spectrum);
    if (!total) return fail(total.error());
    const std::vector<std::uint32_t> first = repeated_energies(spectrum);
    std::vector<double> kept(first.empty() ? 0 : spectrum.size());
    double t = 0.0;
    InterruptPoll<16> poll;
    for (std::size_t i = 0; i < spectrum.size(); ++i) {
        poll();
        const auto& [energy, weight] = spectrum[i];
        const double w = weight / *total;
        double transmitted;
        if (!first.empty() && first[i] != kFirst) {
            transmitted = kept[first[i]];
        } else {
            if (bad_energy(energy)) return fail(CalcError::invalid_energy(energy));
            auto p = optical_path(layers, particle, LogEnergy(energy), cache);
            if (!p) return fail(p.error());
            transmitted = std::exp(-p->tau);
            if (!kept.empty()) kept[i] = transmitted;
        }
        t += transmitted * w;
    }
    return t;
}

}  // namespace

Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                        Particle particle, XsCache* cache) {
    return with_cache(layers, cache,
                      [&](XsCache& c) { return transmission_average(layers, spectrum, particle, c); });
}

Result<CalcResult> calculate_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& model,
                                  XsCache* cache) {
    if (const auto* spectrum = std::get_if<Spectrum>(&source.energy))
        return calculate_uncollided_flux_spectrum(layers, *spectrum, source.particle, model, cache);
    return calculate_uncollided_flux(layers, source.particle, model, std::get<double>(source.energy), cache);
}

Result<double> calculate_transmission(std::span<const Layer> layers, const Source& source, XsCache* cache) {
    if (const auto* spectrum = std::get_if<Spectrum>(&source.energy))
        return calculate_transmission_fraction_spectrum(layers, *spectrum, source.particle, cache);
    return transmission(layers, source.particle, std::get<double>(source.energy), cache);
}

}  // namespace korvane
