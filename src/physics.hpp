// Point-kernel transport through concentric spherical shells: macroscopic
// cross-sections, optical thickness, transmission, uncollided flux and dose,
// for one energy or a weighted spectrum.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data.hpp"
#include "error.hpp"
#include "interpolation.hpp"
#include "material.hpp"
#include "results.hpp"
#include "small_vector.hpp"
#include "types.hpp"

namespace korvane {

inline constexpr double kAvogadro = 6.02214076e23;
inline constexpr double kBarn = 1e-24;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kPicoSievert = 1e-12;

// x * B, except that an infinite build-up factor against a flux whose
// transmission has underflowed to zero gives zero: the true product is
// vanishingly small (exp(-tau) falls faster than any build-up law that
// overflows, e.g. a Taylor law with a negative exponent at tau of thousands),
// not 0 x inf = NaN.
inline double times_buildup(double x, double b) noexcept { return (x == 0.0 && std::isinf(b)) ? 0.0 : x * b; }

// Plain (unmemoised) macroscopic cross-section of one layer, 1/cm.
Result<double> layer_macro_xs(const Layer& layer, Particle particle, double energy);

// A record's value at an energy, by the rule of interpolate_on_grid (the
// same value), on the record's logarithms when it carries them: true and the
// value in `out`, or false.
inline bool value_on(const Tabulated& record, const LogEnergy& energy, double& out) {
    if (record.logs) return interpolate_on_grid_logs(record.x, record.y, *record.logs, energy.value, energy.ln(), out);
    const auto v = interpolate_on_grid_ln(record.x, record.y, energy.value, energy.ln());
    if (v) out = *v;
    return v.has_value();
}

// Fluence-to-dose coefficients of one particle and geometry, with the table
// record found once: the values and errors of get_dose_coefficient.
class DoseTable {
public:
    DoseTable(Particle particle, std::string_view geometry);
    // The coefficient, or false where get_dose_coefficient fails.
    bool value(const LogEnergy& energy, double& out) noexcept;
    Result<double> at(const LogEnergy& energy);

private:
    Particle particle_;
    std::string_view geometry_;
    std::optional<Tabulated> record_;
};

// Memory a call may spend on memos of its own (cross-sections, mass
// fractions, photon production). Past it, values are computed directly
// instead of being kept, which gives the same numbers.
inline constexpr std::size_t kMemoBudgetBytes = std::size_t{64} << 20;

// Memo of one call's layer data: the materials of a layer stack, each mass
// fraction list and each macroscopic cross-section computed once on first
// use. Results and errors are exactly those of layer_macro_xs, because every
// value is computed by the same sequence of lookups and operations the plain
// routine makes, on table entries each material resolved when it was made.
//
// Layers that hold the same material (the same Material, or copies of it)
// share its entries, so a stack that repeats a few materials costs memory
// for those few. The cross-sections of the energy being evaluated are kept
// per material and particle; when `across_energies` is set (a caller that
// returns to energies it has left, such as the weight-window planner), those
// of earlier energies are kept too, in one flat table. Everything kept counts
// against `budget_bytes`.
//
// Layer i of the memo is layer i of the stack it was built from; stacks cut
// from that one (the same materials, other thicknesses) may use it.
class XsCache {
public:
    static constexpr std::uint32_t kVoid = 0xffffffffu;

    explicit XsCache(std::span<const Layer> layers, bool across_energies = true,
                     std::size_t budget_bytes = kMemoBudgetBytes);
    XsCache(const XsCache&) = delete;
    XsCache& operator=(const XsCache&) = delete;

    Result<double> macro_xs(std::size_t layer, Particle particle, double energy);
    Result<double> macro_xs(std::size_t layer, Particle particle, const LogEnergy& energy);

    std::size_t size() const noexcept { return layer_slot_.size(); }
    // Materials: the slot of a layer (kVoid for a void layer), their number,
    // and the material of a slot.
    std::uint32_t slot_of(std::size_t layer) const noexcept { return layer_slot_[layer]; }
    std::size_t slots() const noexcept { return slots_.size(); }
    const Material& material(std::uint32_t slot) const noexcept { return *slots_[slot].material; }

    // Mass fraction values of a slot's material, in the order of its
    // nuclides(); the error is that of mass_fractions(). The span stays valid
    // until the next call of fractions().
    Result<std::span<const double>> fractions(std::uint32_t slot);

    // Macroscopic cross-section of a slot's material at one energy, computed
    // now (the fraction list memoised, the cross-section not): true and the
    // value, or false when a lookup fails (error() then tells which).
    bool compute(std::uint32_t slot, Particle particle, const LogEnergy& energy, double& value, std::uint32_t& failure);
    CalcError error(std::uint32_t slot, Particle particle, double energy, std::uint32_t failure);

    // Takes `bytes` from the call's memo budget; false (nothing taken) when
    // too little is left.
    bool take_budget(std::size_t bytes) noexcept;

    // get_dose_coefficient for the calls sharing this memo: the table found
    // once per particle and geometry, and, when values of earlier energies
    // are kept, each coefficient worked out once.
    Result<double> dose_coefficient(Particle particle, std::string_view geometry, const LogEnergy& energy);

private:
    // Cross-section of one slot at the current energy of one particle.
    struct RowEntry {
        std::uint64_t generation = 0;
        double value = 0.0;
        std::uint32_t failure = 0;
    };
    struct Slot {
        const Material* material = nullptr;
        const void* identity = nullptr;
        std::span<const ResolvedNuclide> nuclides;
        std::size_t fractions_at = 0;      // offset in fraction_store_
        std::uint8_t fractions_state = 0;  // 0 not yet, 1 kept, 2 failed, 3 not kept (budget)
        RowEntry rows[2];
    };
    // Values of earlier energies: open addressing, at most half full (so
    // that every probe meets an empty entry), growing while the budget lasts.
    class FlatTable {
    public:
        struct Entry {
            std::uint64_t bits = 0;  // energy
            std::uint32_t tag = 0;   // 0: empty
            std::uint32_t failure = 0;
            double value = 0.0;
        };
        const Entry* find(std::uint64_t bits, std::uint32_t tag) const noexcept;
        // Kept unless the table is full and cannot grow within the budget.
        void insert(std::uint64_t bits, std::uint32_t tag, double value, std::uint32_t failure, XsCache& owner);
        void clear() noexcept;

    private:
        void place(const Entry& e) noexcept;
        std::vector<Entry> entries_;
        std::size_t used_ = 0;
    };

    std::uint32_t slot_for(const Material* m, std::vector<std::pair<const void*, std::uint32_t>>& index);
    void begin_energy(int p, double energy);
    void fill(std::uint32_t slot, int p, const LogEnergy& energy);

    // Small stacks (the common case) need no allocation for these.
    SmallVector<std::uint32_t, 16> layer_slot_;
    SmallVector<Slot, 8> slots_;
    // Mass fraction values of every slot, back to back, sized when the memo
    // is made (so that spans into it stay valid).
    SmallVector<double, 128> fraction_store_;
    SmallVector<double, 64> fraction_scratch_;
    SmallVector<double, 64> sigma_scratch_;
    std::uint64_t generation_[2] = {0, 0};
    std::uint64_t current_bits_[2] = {0, 0};
    bool across_energies_;
    FlatTable table_;  // tags (slot << 1 | particle) + 1
    std::size_t budget_left_;
    // Dose coefficients: the geometry asked for last, its tables, and the
    // coefficients worked out (energy bits, particle) -> value, NaN where the
    // lookup fails.
    std::string dose_geometry_;
    std::optional<DoseTable> dose_tables_[2];
    FlatTable dose_memo_;  // tags particle + 1
};

// f(cache) with the caller's memo, or with one made for this call alone.
template <class F>
decltype(auto) with_cache(std::span<const Layer> layers, XsCache* cache, F&& f) {
    if (cache) return f(*cache);
    XsCache local(layers, false);
    return f(local);
}

// exp(-tau) through the stack at one energy.
Result<double> transmission(std::span<const Layer> layers, Particle particle, double energy,
                            XsCache* cache = nullptr);

Result<CalcResult> calculate_uncollided_flux(std::span<const Layer> layers, Particle particle,
                                             const BuildupModel& model, double energy, XsCache* cache = nullptr);

Result<CalcResult> calculate_dose(std::span<const Layer> layers, const Source& source, std::string_view geometry,
                                  const BuildupModel& model, XsCache* cache = nullptr);

// The spectrum routines average over the weights normalised by their sum: a
// sum <= 0 (or an empty spectrum) fails with invalid_energy(0), a NaN or
// +infinite sum with invalid_spectrum_weights.
Result<CalcResult> calculate_dose_rate_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                Particle particle, const BuildupModel& model,
                                                std::string_view geometry, XsCache* cache = nullptr);

Result<CalcResult> calculate_uncollided_flux_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                      Particle particle, const BuildupModel& model,
                                                      XsCache* cache = nullptr);

Result<double> calculate_transmission_fraction_spectrum(std::span<const Layer> layers, const Spectrum& spectrum,
                                                        Particle particle, XsCache* cache = nullptr);

// Flux for either energy form (mono: calculate_uncollided_flux; spectrum:
// calculate_uncollided_flux_spectrum).
Result<CalcResult> calculate_flux(std::span<const Layer> layers, const Source& source, const BuildupModel& model,
                                  XsCache* cache = nullptr);
// Transmission for either energy form.
Result<double> calculate_transmission(std::span<const Layer> layers, const Source& source, XsCache* cache = nullptr);

}  // namespace korvane
