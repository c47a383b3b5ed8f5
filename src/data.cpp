// Accessors of the compiled-in nuclear data. The tables are one constant blob
// (written by tools/pack/pack_data.py, linked in by data_blob.S) read in place: a
// header of table descriptors, fixed-size index entries sorted by key, and
// 8-byte aligned little-endian f64 (energies) and f32 (bulk gamma values)
// arrays addressed by offsets from the blob start. Nothing is parsed or
// allocated before a lookup.
#include "data.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "data_blob.hpp"
#include "interpolation.hpp"

extern "C" const unsigned char korvane_nucdata_blob[];
extern "C" const unsigned char korvane_nucdata_blob_end[];

static_assert(std::endian::native == std::endian::little, "the data blob is little-endian");

namespace korvane {
namespace blob {

const Header* View::header() const noexcept {
    if (base_ == nullptr || size_ < sizeof(Header)) return nullptr;
    const auto* h = at<Header>(0);
    if (std::memcmp(h->magic, kMagic, sizeof kMagic) != 0 || h->version != kVersion) return nullptr;
    return h;
}

// Binary search over index entries sorted by key bytes (string_view compares
// as unsigned bytes, i.e. plain byte order).
template <class Entry>
const Entry* View::find_entry(std::uint64_t index_off, std::uint64_t count, std::string_view key) const noexcept {
    const Entry* first = at<Entry>(index_off);
    std::uint64_t lo = 0, hi = count;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const Entry& e = first[mid];
        const int c = text(e.key_off, e.key_len).compare(key);
        if (c == 0) return &e;
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

std::optional<Tabulated> View::find_tab(TableId table, std::string_view key) const noexcept {
    const auto i = tab_index(table, key);
    if (!i) return std::nullopt;
    return tab_at(table, *i);
}

std::optional<std::size_t> View::tab_index(TableId table, std::string_view key) const noexcept {
    const Header* h = header();
    if (h == nullptr) return std::nullopt;
    const TabTable& t = h->tabs[table];
    const TabEntry* e = find_entry<TabEntry>(t.index_off, t.count, key);
    if (e == nullptr) return std::nullopt;
    return static_cast<std::size_t>(e - at<TabEntry>(t.index_off));
}

Tabulated View::tab_at(TableId table, std::size_t i) const noexcept {
    const TabEntry& e = at<TabEntry>(header()->tabs[table].index_off)[i];
    return Tabulated{doubles(e.x_off, e.n), doubles(e.y_off, e.n)};
}

std::size_t View::tab_count(TableId table) const noexcept {
    const Header* h = header();
    return h == nullptr ? 0 : static_cast<std::size_t>(h->tabs[table].count);
}

std::string_view View::tab_key(TableId table, std::size_t i) const noexcept {
    const Header* h = header();
    if (h == nullptr || i >= h->tabs[table].count) return {};
    const TabEntry& e = at<TabEntry>(h->tabs[table].index_off)[i];
    return text(e.key_off, e.key_len);
}

const GammaRecord* View::find_gamma(std::string_view key) const noexcept {
    const Header* h = header();
    if (h == nullptr) return nullptr;
    return find_entry<GammaRecord>(h->gamma.index_off, h->gamma.count, key);
}

const GammaRecord* View::gamma_at(std::size_t i) const noexcept {
    const Header* h = header();
    if (h == nullptr || i >= h->gamma.count) return nullptr;
    return at<GammaRecord>(h->gamma.index_off) + i;
}

std::string_view View::key_of(const GammaRecord& rec) const noexcept { return text(rec.key_off, rec.key_len); }

View linked() noexcept {
    return View(korvane_nucdata_blob, static_cast<std::size_t>(korvane_nucdata_blob_end - korvane_nucdata_blob));
}

std::vector<std::pair<double, double>> View::gamma_lines(const GammaRecord* rec, double energy,
                                                         const LineLogs* logs) const {
    std::vector<std::pair<double, double>> out;
    if (rec == nullptr || rec->has_lines == 0 || rec->n_lines == 0) return out;
    const auto grid = doubles(rec->grid_off, rec->n_grid);
    const auto energies = doubles(rec->line_energies_off, rec->n_lines);
    const auto* lines = at<GammaLine>(rec->lines_off);
    const LogEnergy e(energy);  // ln(E) once for all the lines
    for (std::size_t k = 0; k < rec->n_lines; ++k) {
        const GammaLine& line = lines[k];
        if (line.count == 0) continue;
        const auto xs = grid.subspan(line.first, line.count);
        const auto ys = floats(line.values_off, line.count);
        double v = 0.0;
        if (logs) {
            if (!interpolate_on_grid_logs(xs, ys, logs->grid + line.first, logs->values + logs->first[k], energy,
                                          e.ln(), v))
                v = 0.0;
        } else {
            v = interpolate_on_grid_ln(xs, ys, energy, e.ln()).value_or(0.0);
        }
        if (v > 0.0) out.emplace_back(energies[k], v);
    }
    return out;
}

std::size_t View::line_logs_bytes(const GammaRecord& rec) const noexcept {
    std::size_t values = 0;
    const auto* lines = at<GammaLine>(rec.lines_off);
    for (std::size_t k = 0; k < rec.n_lines; ++k) values += lines[k].count;
    return (rec.n_grid + values) * sizeof(double) + (rec.n_lines + 1) * sizeof(std::uint64_t);
}

LineLogs View::make_line_logs(const GammaRecord& rec, void* memory) const noexcept {
    auto* grid = static_cast<double*>(memory);
    const auto xs = doubles(rec.grid_off, rec.n_grid);
    for (std::size_t i = 0; i < xs.size(); ++i) grid[i] = std::log(xs[i]);
    double* values = grid + rec.n_grid;
    const auto* lines = at<GammaLine>(rec.lines_off);
    std::size_t total = 0;
    for (std::size_t k = 0; k < rec.n_lines; ++k) total += lines[k].count;
    auto* first = reinterpret_cast<std::uint64_t*>(values + total);
    std::size_t at_value = 0;
    for (std::size_t k = 0; k < rec.n_lines; ++k) {
        first[k] = at_value;
        const auto ys = floats(lines[k].values_off, lines[k].count);
        for (const float y : ys) values[at_value++] = std::log(static_cast<double>(y));
    }
    first[rec.n_lines] = at_value;
    return LineLogs{grid, values, first};
}

std::size_t View::gamma_count() const noexcept {
    const Header* h = header();
    return h == nullptr ? 0 : static_cast<std::size_t>(h->gamma.count);
}

std::vector<GammaContinuum> View::gamma_continuum(const GammaRecord* rec, double energy) const {
    std::vector<GammaContinuum> out;
    if (rec == nullptr || rec->n_components == 0) return out;
    const auto* comps = at<GammaComponent>(rec->components_off);
    const LogEnergy e_n(energy);
    for (std::uint32_t c = 0; c < rec->n_components; ++c) {
        const GammaComponent& comp = comps[c];
        const auto xs_grid = doubles(comp.xs_grid_off, comp.n_xs);
        const double sigma = interpolate_on_grid_ln(xs_grid, doubles(comp.xs_off, comp.n_xs), energy, e_n.ln())
                                 .value_or(0.0);
        if (!(sigma > 0.0) || comp.n_spectra == 0) continue;

        const auto* spectra = at<GammaSpectrum>(comp.spectra_off);
        const std::size_t ns = comp.n_spectra;
        auto grid_of = [this](const GammaSpectrum& s) { return doubles(s.x_off, s.n); };
        auto values_of = [this](const GammaSpectrum& s) { return floats(s.y_off, s.n); };

        GammaContinuum g;
        g.production_xs = sigma;
        const GammaSpectrum* copy = nullptr;
        if (ns == 1) {
            copy = &spectra[0];
        } else if (energy < spectra[0].e_in) {
            copy = &spectra[0];
        } else if (energy > spectra[ns - 1].e_in) {
            copy = &spectra[ns - 1];
        }
        if (copy != nullptr) {
            const auto x = grid_of(*copy);
            const auto y = values_of(*copy);
            g.photon_energies.assign(x.begin(), x.end());
            g.values.assign(y.begin(), y.end());
        } else {
            // Bracketing spectra k, k+1 with E_k <= E < E_k+1; the last
            // incident energy belongs to the last interval.
            std::size_t k;
            if (energy == spectra[ns - 1].e_in) {
                k = ns - 2;
            } else {
                std::size_t lo = 0, hi = ns - 1;  // invariant: e_in[lo] <= E < e_in[hi]
                while (hi - lo > 1) {
                    const std::size_t mid = lo + (hi - lo) / 2;
                    if (spectra[mid].e_in <= energy) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                k = lo;
            }
            const GammaSpectrum& a = spectra[k];
            const GammaSpectrum& b = spectra[k + 1];
            const auto& finer = b.n > a.n ? b : a;
            const auto x = grid_of(finer);
            const double de = b.e_in - a.e_in;
            const double w = de != 0.0 ? (energy - a.e_in) / de : 0.0;
            g.photon_energies.assign(x.begin(), x.end());
            g.values.reserve(x.size());
            // The points climb both spectra: each is walked once.
            std::size_t at_a = 0, at_b = 0;
            for (const double e : x) {
                const LogEnergy le(e);
                const double va = interpolate_on_grid_from(grid_of(a), values_of(a), le, at_a).value_or(0.0);
                const double vb = interpolate_on_grid_from(grid_of(b), values_of(b), le, at_b).value_or(0.0);
                g.values.push_back(va + (vb - va) * w);
            }
        }
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace blob

namespace {

CalcError out_of_range(const Tabulated& rec, std::string label, double energy) {
    const double lo = rec.x.empty() ? 0.0 : rec.x.front();
    const double hi = rec.x.empty() ? 0.0 : rec.x.back();
    return CalcError::energy_out_of_range(std::move(label), energy, lo, hi);
}

// Upper-cases a dose-geometry text as full Unicode upper-casing would, as far
// as it matters for the six geometry names: ASCII letters, and the few
// non-ASCII characters whose upper case is plain ASCII (dotless i, long s,
// sharp s and the Latin ligatures). Any other non-ASCII character, or text that
// is not valid UTF-8, cannot upper-case into one of the six names: no result.
std::optional<std::string> upper_geometry(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
            ++i;
            continue;
        }
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1Fu;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0Fu;
            len = 3;
        } else {
            return std::nullopt;  // 4-byte sequences and stray bytes never map to ASCII
        }
        if (i + len > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        const char* mapped = nullptr;
        switch (cp) {
        case 0x00DF: mapped = "SS"; break;
        case 0x0131: mapped = "I"; break;
        case 0x017F: mapped = "S"; break;
        case 0xFB00: mapped = "FF"; break;
        case 0xFB01: mapped = "FI"; break;
        case 0xFB02: mapped = "FL"; break;
        case 0xFB03: mapped = "FFI"; break;
        case 0xFB04: mapped = "FFL"; break;
        case 0xFB05:
        case 0xFB06: mapped = "ST"; break;
        default: return std::nullopt;
        }
        out += mapped;
        i += len;
    }
    return out;
}

}  // namespace

// --- Records with their logarithms

namespace {

// The logarithms of every record of the linked tables found so far: one
// array per record (ln x then ln y), made by the first thread to find it and
// published with a compare-and-swap (a thread that loses the race frees its
// copy). The slots and arrays are never freed: the blob they describe lives
// as long as the process, and calls may still run in other threads while it
// exits.
class RecordLogs {
public:
    RecordLogs() {
        const blob::View v = blob::linked();
        for (std::size_t t = 0; t < 4; ++t) {
            count_[t] = v.tab_count(static_cast<blob::TableId>(t));
            slots_[t] = new (std::nothrow) std::atomic<const GridLogs*>[count_[t]]();
            if (slots_[t] == nullptr) count_[t] = 0;
        }
        gamma_count_ = v.gamma_count();
        gamma_slots_ = new (std::nothrow) std::atomic<const blob::LineLogs*>[gamma_count_]();
        if (gamma_slots_ == nullptr) gamma_count_ = 0;
    }

    // The logarithms of record i of a table, or null when memory ran out.
    const GridLogs* of(blob::TableId t, std::size_t i, const Tabulated& rec) noexcept {
        if (i >= count_[t]) return nullptr;
        std::atomic<const GridLogs*>& slot = slots_[t][i];
        const GridLogs* logs = slot.load(std::memory_order_acquire);
        if (logs != nullptr) return logs;
        // One block: the GridLogs, then its arrays (8-byte aligned).
        static_assert(sizeof(GridLogs) % alignof(double) == 0);
        auto* block = new (std::nothrow) double[(sizeof(GridLogs) + GridLogs::bytes(rec.x.size())) / sizeof(double) + 1];
        if (block == nullptr) return nullptr;
        auto* fresh = new (block) GridLogs(GridLogs::make(rec.x, rec.y, block + sizeof(GridLogs) / sizeof(double)));
        if (slot.compare_exchange_strong(logs, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh;
        delete[] block;
        return logs;
    }

    // The LineLogs of a linked Table 4 record, or null when memory ran out.
    const blob::LineLogs* lines_of(const GammaRecord* rec) noexcept {
        const blob::View v = blob::linked();
        const GammaRecord* first = v.gamma_at(0);
        if (rec == nullptr || first == nullptr || rec < first || static_cast<std::size_t>(rec - first) >= gamma_count_)
            return nullptr;
        std::atomic<const blob::LineLogs*>& slot = gamma_slots_[rec - first];
        const blob::LineLogs* logs = slot.load(std::memory_order_acquire);
        if (logs != nullptr) return logs;
        static_assert(sizeof(blob::LineLogs) % alignof(double) == 0);
        auto* block = new (std::nothrow) double[(sizeof(blob::LineLogs) + v.line_logs_bytes(*rec)) / sizeof(double) + 1];
        if (block == nullptr) return nullptr;
        auto* fresh = new (block)
            blob::LineLogs(v.make_line_logs(*rec, block + sizeof(blob::LineLogs) / sizeof(double)));
        if (slot.compare_exchange_strong(logs, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
            return fresh;
        delete[] block;
        return logs;
    }

private:
    std::atomic<const GridLogs*>* slots_[4] = {};
    std::size_t count_[4] = {};
    std::atomic<const blob::LineLogs*>* gamma_slots_ = nullptr;
    std::size_t gamma_count_ = 0;
};

RecordLogs* record_logs() noexcept {
    // Made once (thread-safe initialisation of a local static) and never destroyed.
    static RecordLogs* const logs = new (std::nothrow) RecordLogs();
    return logs;
}

std::optional<Tabulated> linked_record(blob::TableId table, std::string_view key) noexcept {
    RecordLogs* const logs = record_logs();
    const blob::View v = blob::linked();
    const auto i = v.tab_index(table, key);
    if (!i) return std::nullopt;
    Tabulated rec = v.tab_at(table, *i);
    if (logs != nullptr) rec.logs = logs->of(table, *i, rec);
    return rec;
}

}  // namespace

// --- Table 1

std::optional<Tabulated> find_removal_record(std::string_view nuclide) noexcept {
    return linked_record(blob::Removal, nuclide);
}

namespace {

// The interpolated value of a record, or EnergyOutOfRange naming the key.
Result<double> value_on(const Tabulated& rec, std::string_view name, double energy) {
    if (auto v = interpolate_on_grid(rec.x, rec.y, energy)) return *v;
    return fail(out_of_range(rec, std::string(name), energy));
}

}  // namespace

Result<double> removal_xs_on(const Tabulated& rec, std::string_view nuclide, double energy) {
    return value_on(rec, nuclide, energy);
}

Result<double> get_removal_cross_section(std::string_view nuclide, double energy) {
    const auto rec = find_removal_record(nuclide);
    if (!rec) return fail(CalcError::unknown_nuclide(std::string(nuclide)));
    return removal_xs_on(*rec, nuclide, energy);
}

// --- Table 2

std::optional<Tabulated> find_photon_record(std::string_view element) noexcept {
    return linked_record(blob::Photon, element);
}

Result<double> photon_xs_on(const Tabulated& rec, std::string_view element, double energy) {
    return value_on(rec, element, energy);
}

Result<double> get_photon_removal_xs(std::string_view element, double energy) {
    const auto rec = find_photon_record(element);
    if (!rec) return fail(CalcError::unknown_element(std::string(element)));
    return photon_xs_on(*rec, element, energy);
}

// --- Table 3

std::optional<Tabulated> find_dose_record(Particle particle, std::string_view geometry) {
    const blob::TableId table = particle == Particle::Neutron ? blob::DoseNeutron : blob::DosePhoton;
    // Text without small letters or non-ASCII characters is its own upper case.
    if (std::none_of(geometry.begin(), geometry.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80;
        })) {
        return linked_record(table, geometry);
    }
    const auto upper = upper_geometry(geometry);
    if (!upper) return std::nullopt;
    return linked_record(table, *upper);
}

Result<double> get_dose_coefficient(Particle particle, std::string_view geometry, double energy) {
    const std::optional<Tabulated> rec = find_dose_record(particle, geometry);
    if (!rec) return fail(CalcError::unknown_dose_geometry(std::string(geometry)));
    if (auto v = interpolate_on_grid(rec->x, rec->y, energy)) return *v;
    std::string label(particle_name(particle));
    label += " dose ";
    label += geometry;
    return fail(out_of_range(*rec, std::move(label), energy));
}

// --- Table 4

const GammaRecord* lookup_gamma_nuclide(std::string_view nuclide) noexcept {
    return blob::linked().find_gamma(nuclide);
}

std::vector<std::pair<double, double>> gamma_lines_of(const GammaRecord* rec, double energy) {
    RecordLogs* const logs = record_logs();
    return blob::linked().gamma_lines(rec, energy, logs ? logs->lines_of(rec) : nullptr);
}

std::vector<std::pair<double, double>> get_gamma_lines(std::string_view nuclide, double energy) {
    return gamma_lines_of(lookup_gamma_nuclide(nuclide), energy);
}

std::vector<GammaContinuum> gamma_continuum_of(const GammaRecord* rec, double energy) {
    return blob::linked().gamma_continuum(rec, energy);
}

std::vector<GammaContinuum> get_gamma_continuum(std::string_view nuclide, double energy) {
    return gamma_continuum_of(lookup_gamma_nuclide(nuclide), energy);
}

// --- Statistics and iteration

DataStats data_stats() noexcept {
    DataStats s{};
    const blob::Header* h = blob::linked().header();
    if (h == nullptr) return s;
    s.removal_records = h->tabs[blob::Removal].count;
    s.removal_points = h->tabs[blob::Removal].points;
    s.photon_records = h->tabs[blob::Photon].count;
    s.photon_points = h->tabs[blob::Photon].points;
    s.gamma_records = h->gamma.count;
    s.gamma_line_records = h->gamma.line_records;
    s.gamma_lines = h->gamma.lines;
    s.gamma_line_values = h->gamma.line_values;
    s.gamma_continuum_components = h->gamma.components;
    s.gamma_spectra = h->gamma.spectra;
    return s;
}

std::string_view removal_key(std::size_t i) noexcept { return blob::linked().tab_key(blob::Removal, i); }

std::string_view gamma_key(std::size_t i) noexcept {
    const blob::View v = blob::linked();
    const GammaRecord* r = v.gamma_at(i);
    return r == nullptr ? std::string_view{} : v.key_of(*r);
}

}  // namespace korvane
