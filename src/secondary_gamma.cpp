#include "secondary_gamma.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cancel.hpp"
#include "hash.hpp"
#include "data.hpp"
#include "nuclide_data.hpp"

namespace korvane {
namespace {

constexpr std::uint32_t kNone = 0xffffffffu;

// Walks the bins of a continuum spectrum as the dose integral takes them (the
// midpoint energy, the width, the sum of the values at the two ends), skipping
// empty and non-positive bins; stops, returning false, when f does.
template <class F>
bool for_each_bin(const GammaContinuum& c, F&& f) {
    const auto& e = c.photon_energies;
    const auto& v = c.values;
    if (e.size() < 2) return true;
    for (std::size_t j = 0; j + 1 < e.size(); ++j) {
        const double de = e[j + 1] - e[j];
        if (de <= 0.0) continue;
        const double e_m = (e[j] + e[j + 1]) / 2.0;
        if (e_m <= 0.0) continue;
        if (!f(e_m, de, v[j] + v[j + 1])) return false;
    }
    return true;
}

// Open-addressing map from a pair of 64-bit keys to an index; at most half
// full, so that every probe meets an empty entry.
class IndexMap {
public:
    std::uint32_t find(std::uint64_t a, std::uint64_t b) const noexcept {
        if (entries_.empty()) return kNone;
        const std::size_t mask = entries_.size() - 1;
        for (std::size_t h = hash(a, b) & mask;; h = (h + 1) & mask) {
            const Entry& e = entries_[h];
            if (e.value == kNone) return kNone;
            if (e.a == a && e.b == b) return e.value;
        }
    }
    // Bytes the next insert may allocate.
    std::size_t growth_bytes() const noexcept {
        if ((used_ + 1) * 2 <= entries_.size()) return 0;
        return (entries_.empty() ? 64 : entries_.size() * 2) * sizeof(Entry);
    }
    // Empty, keeping the entries' memory.
    void clear() noexcept {
        std::fill(entries_.begin(), entries_.end(), Entry{});
        used_ = 0;
    }
    std::size_t capacity_bytes() const noexcept { return entries_.capacity() * sizeof(Entry); }
    void insert(std::uint64_t a, std::uint64_t b, std::uint32_t value) {
        if ((used_ + 1) * 2 > entries_.size()) {
            std::vector<Entry> old = std::move(entries_);
            entries_.assign(old.empty() ? 64 : old.size() * 2, Entry{});
            used_ = 0;
            for (const Entry& e : old)
                if (e.value != kNone) insert(e.a, e.b, e.value);
        }
        const std::size_t mask = entries_.size() - 1;
        std::size_t h = hash(a, b) & mask;
        while (entries_[h].value != kNone) h = (h + 1) & mask;
        entries_[h] = Entry{a, b, value};
        ++used_;
    }

private:
    struct Entry {
        std::uint64_t a = 0, b = 0;
        std::uint32_t value = kNone;
    };
    static std::uint64_t hash(std::uint64_t a, std::uint64_t b) noexcept {
        return mix(a ^ mix(b + 0x9e3779b97f4a7c15ULL));
    }
    std::vector<Entry> entries_;
    std::size_t used_ = 0;
};

// A photon energy met as a line energy or a continuum bin mid-energy
// (both repeat across nuclides, layers and calls): its dose coefficient.
struct Point {
    LogEnergy energy;
    double h;
    bool h_ok;
};
// Optical depth of a point from the mid-plane of one emitting layer of
// one call's stack outward, and exp(-depth).
struct Depth {
    std::uint64_t stamp = 0;
    double attenuation = 0.0;
    std::uint32_t failed_at = kNone;  // first layer whose cross-section failed
};
struct Line {
    std::uint32_t point;
    double sigma;  // production cross-section, barns
};
struct Bin {
    std::uint32_t point;
    double production_xs;  // barns
    double de;             // bin width, eV
    double vsum;           // sum of the spectrum values at its two ends
};
// The lines and the bins (those with a dose coefficient) of one nuclide
// at one neutron energy, as ranges of `lines` and `bins`.
struct Production {
    std::size_t line_begin, line_end, bin_begin, bin_end;
};

// The memo's arrays. Each thread keeps the last memo's arrays (emptied, up
// to kKeptBytes of capacity) for its next memo: a call then writes into
// memory it already has instead of faulting in fresh pages and regrowing
// every array.
struct MemoArrays {
    std::vector<Point> points;
    IndexMap point_index;  // (energy bits, 0) -> point
    // Photon cross-section of each material (slot) at each point, and its
    // failure code (kNone: not yet worked out).
    std::vector<double> sigma;
    std::vector<std::uint32_t> sigma_failure;
    std::vector<Depth> depths;
    std::vector<Line> lines;
    std::vector<Bin> bins;
    std::vector<Production> productions;
    IndexMap production_index;  // (record address, neutron energy bits) -> production

    void clear() noexcept {
        points.clear();
        point_index.clear();
        sigma.clear();
        sigma_failure.clear();
        depths.clear();
        lines.clear();
        bins.clear();
        productions.clear();
        production_index.clear();
    }
    std::size_t capacity_bytes() const noexcept {
        return points.capacity() * sizeof(Point) + point_index.capacity_bytes() + sigma.capacity() * sizeof(double) +
               sigma_failure.capacity() * sizeof(std::uint32_t) + depths.capacity() * sizeof(Depth) +
               lines.capacity() * sizeof(Line) + bins.capacity() * sizeof(Bin) +
               productions.capacity() * sizeof(Production) + production_index.capacity_bytes();
    }
};

constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

MemoArrays& spare_arrays() {
    thread_local MemoArrays spare;
    return spare;
}

}  // namespace

// ---------------------------------------------------------------- the memo

struct GammaMemo::Impl : MemoArrays {
    using Point = korvane::Point;
    using Depth = korvane::Depth;
    using Line = korvane::Line;
    using Bin = korvane::Bin;
    using Production = korvane::Production;

    Impl(XsCache& c, std::string_view g) : cache(c), geometry(g), photon_dose(Particle::Photon, geometry) {
        MemoArrays& spare = spare_arrays();
        static_cast<MemoArrays&>(*this) = std::move(spare);
        spare = MemoArrays{};
        clear();
    }
    ~Impl() {
        if (capacity_bytes() > kKeptBytes) return;
        clear();
        spare_arrays() = std::move(static_cast<MemoArrays&>(*this));
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    XsCache& cache;
    const std::string geometry;
    DoseTable photon_dose;
    // Once something could not be kept within the budget, nothing more is
    // added; what is kept stays in use.
    bool full = false;

    std::uint64_t stamp = 0;

    std::size_t slots() const noexcept { return cache.slots(); }

    // Index of the point at energy e, added if new; kNone past the budget.
    std::uint32_t point_of(double e) {
        const auto bits = std::bit_cast<std::uint64_t>(e);
        const std::uint32_t found = point_index.find(bits, 0);
        if (found != kNone) return found;
        const std::size_t bytes = sizeof(Point) + sizeof(Depth) + slots() * (sizeof(double) + sizeof(std::uint32_t));
        if (!cache.take_budget(2 * bytes + point_index.growth_bytes())) {
            full = true;
            return kNone;
        }
        Point p{LogEnergy(e), 0.0, false};
        p.h_ok = photon_dose.value(p.energy, p.h);
        const auto index = static_cast<std::uint32_t>(points.size());
        points.push_back(p);
        depths.emplace_back();
        sigma.resize(sigma.size() + slots(), 0.0);
        sigma_failure.resize(sigma_failure.size() + slots(), kNone);
        point_index.insert(bits, 0, index);
        return index;
    }

    // Photon cross-section of a slot at a point: true and the value, or false.
    bool sigma_at(std::uint32_t point, std::uint32_t slot, double& out) {
        const std::size_t at = static_cast<std::size_t>(point) * slots() + slot;
        if (sigma_failure[at] == kNone) cache.compute(slot, Particle::Photon, points[point].energy, sigma[at], sigma_failure[at]);
        out = sigma[at];
        return sigma_failure[at] == 0;
    }

    CalcError sigma_error(std::uint32_t point, std::uint32_t slot) {
        const std::size_t at = static_cast<std::size_t>(point) * slots() + slot;
        return cache.error(slot, Particle::Photon, points[point].energy.value, sigma_failure[at]);
    }

    // Depth of a point from the mid-plane of layer i of `layers` outward
    // (half of layer i, then every layer beyond, summed in that order; a
    // layer whose cross-section fails adds nothing and the first such layer
    // is noted), worked out once per emitting layer of one call.
    const Depth& depth(std::uint32_t point, std::span<const Layer> layers, std::size_t i) {
        Depth& d = depths[point];
        if (d.stamp == stamp) return d;
        d.stamp = stamp;
        d.failed_at = kNone;
        double tau = 0.0;
        double s = 0.0;
        if (sigma_at(point, cache.slot_of(i), s)) {
            tau = layers[i].thickness * s / 2.0;
        } else {
            d.failed_at = static_cast<std::uint32_t>(i);
        }
        for (std::size_t j = i + 1; j < layers.size(); ++j) {
            const std::uint32_t slot = cache.slot_of(j);
            if (slot == XsCache::kVoid) {
                tau += layers[j].thickness * 0.0;
            } else if (sigma_at(point, slot, s)) {
                tau += layers[j].thickness * s;
            } else if (d.failed_at == kNone) {
                d.failed_at = static_cast<std::uint32_t>(j);
            }
        }
        d.attenuation = std::exp(-tau);
        return d;
    }

    // The production of a nuclide's record at a neutron energy, worked out
    // from the data accessors on first use; null past the budget.
    const Production* production(const GammaRecord* rec, double energy) {
        const auto key_a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(rec));
        const auto key_b = std::bit_cast<std::uint64_t>(energy);
        const std::uint32_t found = production_index.find(key_a, key_b);
        if (found != kNone) return &productions[found];
        if (full) return nullptr;

        const auto found_lines = gamma_lines_of(rec, energy);
        const auto continua = gamma_continuum_of(rec, energy);
        std::size_t n_bins = 0;
        for (const GammaContinuum& c : continua)
            if (c.photon_energies.size() >= 2) n_bins += c.photon_energies.size() - 1;
        const std::size_t bytes = 2 * (found_lines.size() * sizeof(Line) + n_bins * sizeof(Bin) + sizeof(Production)) +
                                  production_index.growth_bytes();
        if (!cache.take_budget(bytes)) {
            full = true;
            return nullptr;
        }
        Production p{lines.size(), 0, bins.size(), 0};
        for (const auto& [e_gamma, sigma_line] : found_lines) {
            const std::uint32_t point = point_of(e_gamma);
            if (point == kNone) return rollback(p);
            lines.push_back(Line{point, sigma_line});
        }
        p.line_end = lines.size();
        for (const GammaContinuum& c : continua) {
            const bool complete = for_each_bin(c, [&](double e_m, double de, double vsum) {
                const std::uint32_t point = point_of(e_m);
                if (point == kNone) return false;
                // A bin outside the dose coefficients contributes nothing,
                // whatever its depth (which cannot fail for a bin).
                if (points[point].h_ok) bins.push_back(Bin{point, c.production_xs, de, vsum});
                return true;
            });
            if (!complete) return rollback(p);
        }
        p.bin_end = bins.size();
        production_index.insert(key_a, key_b, static_cast<std::uint32_t>(productions.size()));
        productions.push_back(p);
        return &productions.back();
    }

    const Production* rollback(const Production& p) {
        lines.resize(p.line_begin);
        bins.resize(p.bin_begin);
        return nullptr;
    }
};

GammaMemo::GammaMemo(XsCache& cache, std::string_view geometry) : impl_(std::make_unique<Impl>(cache, geometry)) {}
GammaMemo::~GammaMemo() = default;

// ------------------------------------------------------------ the routine

namespace {

// A shell of thickness t from r_here outward, collapsed onto its mid-radius:
// the neutron flux there (optical depth tau_in to the shell's inner face plus
// half the shell's own, with build-up), the shell's volume, and the point
// kernel's geometric factor from the mid-radius to the outer surface.
struct CollapsedShell {
    double phi_m;
    double volume;
    double g;
};

CollapsedShell collapse_shell(double tau_in, double t, double sigma_n, double r_here, double outer,
                              const BuildupModel& neutron_buildup) {
    const double u = tau_in + t * sigma_n / 2.0;
    const double b = neutron_buildup.evaluate(u);
    const double r_m = r_here + t / 2.0;
    const double phi_m = times_buildup(std::exp(-u), b) / (kFourPi * (r_m * r_m));
    const double volume = kFourPi * (r_m * r_m) * t;
    const double d = outer - r_m;
    return {phi_m, volume, 1.0 / (kFourPi * (d * d))};
}

// The photon dose past the memo's budget, with memory that grows with the
// photon energies met (not with energies x materials): the layers are taken
// from the outside in, each photon energy keeping the optical depth of the
// layers beyond the current one (a sum from the outside in), so that every
// material's cross-section at every energy is worked out once per layer and
// the cost grows as layers x energies. The terms are those of the memoised
// routine; only the order of the additions differs (the depths summed from
// the outer layer in, the dose layer by layer), so the result agrees with it
// to rounding. Errors are those the memoised routine reports first.
struct ByPoints {
    struct Point {
        LogEnergy energy;
        double h;
        bool h_ok;
        double beyond = 0.0;               // optical depth of the layers beyond the current one
        std::uint32_t fails_beyond = kNone;  // first layer beyond whose cross-section fails
        double sigma_here = 0.0;           // cross-section of the current layer's material
        bool ok_here = false;
    };
    struct Record {
        std::vector<Line> lines;
        std::vector<Bin> bins;
    };
    std::vector<Point> points;
    IndexMap point_index;
    std::vector<Record> records;
    IndexMap record_index;  // (record address, 0) -> records

    std::uint32_t point_of(double e, DoseTable& dose) {
        const auto bits = std::bit_cast<std::uint64_t>(e);
        const std::uint32_t found = point_index.find(bits, 0);
        if (found != kNone) return found;
        Point p{LogEnergy(e), 0.0, false};
        p.h_ok = dose.value(p.energy, p.h);
        points.push_back(p);
        point_index.insert(bits, 0, static_cast<std::uint32_t>(points.size() - 1));
        return static_cast<std::uint32_t>(points.size() - 1);
    }

    const Record& record(const GammaRecord* rec, double energy, DoseTable& dose) {
        const auto key = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(rec));
        const std::uint32_t found = record_index.find(key, 0);
        if (found != kNone) return records[found];
        Record r;
        for (const auto& [e_gamma, sigma_line] : gamma_lines_of(rec, energy))
            r.lines.push_back(Line{point_of(e_gamma, dose), sigma_line});
        for (const GammaContinuum& c : gamma_continuum_of(rec, energy)) {
            for_each_bin(c, [&](double e_m, double de, double vsum) {
                const std::uint32_t point = point_of(e_m, dose);
                if (points[point].h_ok) r.bins.push_back(Bin{point, c.production_xs, de, vsum});
                return true;
            });
        }
        records.push_back(std::move(r));
        record_index.insert(key, 0, static_cast<std::uint32_t>(records.size() - 1));
        return records.back();
    }
};

// The first failure of the forward order (layer, nuclide; a nuclide's mass
// before its lines), as the memoised routine meets it.
struct FirstFailure {
    std::size_t layer = 0, nuclide = 0;
    std::optional<CalcError> error;
    void offer(std::size_t i, std::size_t k, CalcError e) {
        if (error && (layer < i || (layer == i && nuclide <= k))) return;
        layer = i;
        nuclide = k;
        error = std::move(e);
    }
};

Result<double> photons_by_points(std::span<const Layer> layers, double energy, const BuildupModel& neutron_buildup,
                                 std::span<const double> tau_in, double outer, XsCache& cache, DoseTable& dose) {
    ByPoints bp;
    FirstFailure failure;
    const LogEnergy en(energy);
    std::vector<double> by_layer(layers.size(), 0.0);
    std::vector<double> w;
    // Every record first, so that every photon energy is known before the
    // walk from the outside in.
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (!layers[i].material) continue;
        for (const ResolvedNuclide& nuclide : cache.material(cache.slot_of(i)).nuclides()) {
            interruption_point();
            if (nuclide.gamma) bp.record(nuclide.gamma, energy, dose);
        }
    }
    // Inner radius of each layer, summed as the memoised routine sums it.
    std::vector<double> r_inner(layers.size(), 0.0);
    double r_in = 0.0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        r_inner[i] = r_in;
        r_in += layers[i].thickness;
    }
    InterruptPoll<256> poll;
    for (std::size_t i = layers.size(); i-- > 0;) {
        const Layer& layer = layers[i];
        const double t = layer.thickness;
        const double r_here = r_inner[i];
        const std::uint32_t slot = cache.slot_of(i);
        // This layer's cross-section at every photon energy.
        for (ByPoints::Point& p : bp.points) {
            poll();
            if (slot == XsCache::kVoid) {
                p.sigma_here = 0.0;
                p.ok_here = true;
            } else {
                std::uint32_t code = 0;
                p.ok_here = cache.compute(slot, Particle::Photon, p.energy, p.sigma_here, code);
            }
        }
        if (layer.material) {
            auto fractions = cache.fractions(slot);
            if (!fractions) {
                failure.offer(i, 0, fractions.error());
            } else {
                w.assign(fractions->begin(), fractions->end());
                const double rho = layer.material->density();
                const std::span<const ResolvedNuclide> nuclides = cache.material(slot).nuclides();
                auto sigma_n = cache.macro_xs(i, Particle::Neutron, en);
                if (!sigma_n) return fail(sigma_n.error());
                const auto [phi_m, volume, g] = collapse_shell(tau_in[i], t, *sigma_n, r_here, outer, neutron_buildup);
                const auto depth_of = [&](const ByPoints::Point& p, std::uint32_t& failed_at) {
                    failed_at = p.ok_here ? p.fails_beyond : static_cast<std::uint32_t>(i);
                    return (p.ok_here ? t * p.sigma_here / 2.0 : 0.0) + p.beyond;
                };
                double sum = 0.0;
                for (std::size_t k = 0; k < nuclides.size(); ++k) {
                    const ResolvedNuclide& nuclide = nuclides[k];
                    if (!nuclide.mass) {
                        failure.offer(i, k, atomic_mass(nuclide.name).error());
                        break;
                    }
                    const double n_k = rho * w[k] * kAvogadro / *nuclide.mass;
                    const double lead = g * volume * phi_m * n_k;
                    if (!nuclide.gamma) continue;
                    interruption_point();
                    const ByPoints::Record& rec = bp.record(nuclide.gamma, energy, dose);
                    bool failed = false;
                    for (const Line& line : rec.lines) {
                        const ByPoints::Point& p = bp.points[line.point];
                        std::uint32_t failed_at;
                        const double tau = depth_of(p, failed_at);
                        if (failed_at != kNone) {
                            double v;
                            std::uint32_t code = 0;
                            const std::uint32_t s_fail = cache.slot_of(failed_at);
                            cache.compute(s_fail, Particle::Photon, p.energy, v, code);
                            failure.offer(i, k, cache.error(s_fail, Particle::Photon, p.energy.value, code));
                            failed = true;
                            break;
                        }
                        if (!p.h_ok) continue;
                        sum += lead * line.sigma * kBarn * std::exp(-tau) * p.h * kPicoSievert;
                    }
                    if (failed) break;
                    for (const Bin& bin : rec.bins) {
                        const ByPoints::Point& p = bp.points[bin.point];
                        std::uint32_t failed_at;
                        const double tau = depth_of(p, failed_at);
                        sum += lead * bin.production_xs * kBarn * bin.de * bin.vsum / 2.0 * std::exp(-tau) * p.h *
                               kPicoSievert;
                    }
                }
                by_layer[i] = sum;
            }
        }
        // Layer i joins the layers beyond.
        for (ByPoints::Point& p : bp.points) {
            if (p.ok_here) {
                p.beyond = t * p.sigma_here + p.beyond;
            } else {
                p.fails_beyond = static_cast<std::uint32_t>(i);
            }
        }
    }
    if (failure.error) return fail(std::move(*failure.error));
    double photon_dose = 0.0;
    for (double d : by_layer) photon_dose += d;
    return photon_dose;
}

}  // namespace

namespace {

Result<SecondaryGammaResult> coupled_dose(std::span<const Layer> layers, const BuildupModel& neutron_buildup,
                                          double energy, XsCache* cache, GammaMemo::Impl& m);

}  // namespace

Result<SecondaryGammaResult> calculate_secondary_photon_dose_rate(std::span<const Layer> layers,
                                                                  std::string_view geometry,
                                                                  const BuildupModel& neutron_buildup, double energy,
                                                                  XsCache* cache, GammaMemo* memo) {
    // A NaN energy is refused like a non-positive one.
    if (!(energy > 0.0)) return fail(CalcError::invalid_energy(energy));
    return with_cache(layers, cache, [&](XsCache& c) {
        if (memo && &memo->impl().cache == &c && memo->impl().geometry == geometry)
            return coupled_dose(layers, neutron_buildup, energy, &c, memo->impl());
        GammaMemo local(c, geometry);
        return coupled_dose(layers, neutron_buildup, energy, &c, local.impl());
    });
}

namespace {

Result<SecondaryGammaResult> coupled_dose(std::span<const Layer> layers, const BuildupModel& neutron_buildup,
                                          double energy, XsCache* cache, GammaMemo::Impl& m) {

    double outer = 0.0;
    for (const Layer& l : layers) outer += l.thickness;

    const LogEnergy en(energy);
    auto flux = calculate_uncollided_flux(layers, Particle::Neutron, neutron_buildup, energy, cache);
    if (!flux) return fail(flux.error());
    auto h_n = cache->dose_coefficient(Particle::Neutron, m.geometry, en);
    if (!h_n) return fail(h_n.error());

    // Neutron optical depth at the inner boundary of each layer.
    std::vector<double> tau_in(layers.size() + 1, 0.0);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        auto s = cache->macro_xs(i, Particle::Neutron, en);
        if (!s) return fail(s.error());
        tau_in[i + 1] = tau_in[i] + layers[i].thickness * *s;
    }

    const double neutron_dose = flux->flux * *h_n * kPicoSievert;

    double photon_dose = 0.0;
    double r_in = 0.0;
    std::vector<double> w;
    bool past_budget = false;
    for (std::size_t i = 0; i < layers.size() && !past_budget; ++i) {
        const Layer& layer = layers[i];
        const double t = layer.thickness;
        const double r_here = r_in;
        r_in += t;
        if (!layer.material) continue;

        const std::uint32_t slot = cache->slot_of(i);
        auto fractions = cache->fractions(slot);
        if (!fractions) return fail(fractions.error());
        w.assign(fractions->begin(), fractions->end());
        const double rho = layer.material->density();
        const std::span<const ResolvedNuclide> nuclides = cache->material(slot).nuclides();

        // Collapse the shell onto its mid-radius.
        auto sigma_n = cache->macro_xs(i, Particle::Neutron, en);
        if (!sigma_n) return fail(sigma_n.error());
        const auto [phi_m, volume, g] = collapse_shell(tau_in[i], t, *sigma_n, r_here, outer, neutron_buildup);
        ++m.stamp;  // depths are per emitting layer of this call

        for (std::size_t k = 0; k < nuclides.size(); ++k) {
            const ResolvedNuclide& nuclide = nuclides[k];
            if (!nuclide.mass) return fail(atomic_mass(nuclide.name).error());
            const double n_k = rho * w[k] * kAvogadro / *nuclide.mass;
            // Common left part of every term of this nuclide: g·V·φ_m·N_k.
            const double lead = g * volume * phi_m * n_k;
            if (!nuclide.gamma) continue;
            interruption_point();

            const GammaMemo::Impl::Production* p = m.production(nuclide.gamma, energy);
            if (!p) {
                past_budget = true;
                break;
            }
            // Discrete lines: a failing photon cross-section ends the call.
            for (std::size_t j = p->line_begin; j < p->line_end; ++j) {
                const GammaMemo::Impl::Line& line = m.lines[j];
                const GammaMemo::Impl::Depth& dp = m.depth(line.point, layers, i);
                if (dp.failed_at != kNone) return fail(m.sigma_error(line.point, cache->slot_of(dp.failed_at)));
                const GammaMemo::Impl::Point& pt = m.points[line.point];
                if (!pt.h_ok) continue;
                photon_dose += lead * line.sigma * kBarn * dp.attenuation * pt.h * kPicoSievert;
            }
            // Continuum bins: a failing layer adds nothing to the depth.
            for (std::size_t j = p->bin_begin; j < p->bin_end; ++j) {
                const GammaMemo::Impl::Bin& bin = m.bins[j];
                const GammaMemo::Impl::Depth& dp = m.depth(bin.point, layers, i);
                photon_dose += lead * bin.production_xs * kBarn * bin.de * bin.vsum / 2.0 * dp.attenuation *
                               m.points[bin.point].h * kPicoSievert;
            }
        }
    }
    if (past_budget) {
        // The memo cannot hold this stack's energies x materials: the whole
        // photon dose again, in memory that grows with the energies alone.
        auto by_points = photons_by_points(layers, energy, neutron_buildup, tau_in, outer, *cache, m.photon_dose);
        if (!by_points) return fail(by_points.error());
        photon_dose = *by_points;
    }

    SecondaryGammaResult res;
    res.neutron_dose = neutron_dose;
    res.secondary_photon_dose = photon_dose;
    res.total_dose = neutron_dose + photon_dose;
    res.total_distance_cm = outer;
    res.source_strength = 1.0;
    return res;
}

}  // namespace

}  // namespace korvane
