// Layout of the packed nuclear-data blob (written by tools/pack/pack_data.py)
// and a read-in-place view over it. Private to the data unit and its tests.
//
// Little-endian; every offset is a byte offset from the start of the blob;
// index entries and arrays start on 8-byte boundaries. Energies are f64; the
// bulk secondary-gamma values (line cross-sections, spectrum values) are f32.
// Index entries of a table are sorted by the bytes of their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "data.hpp"

namespace korvane {

// A Table 4 index entry; the opaque handle of data.hpp.
struct GammaRecord {
    std::uint64_t key_off;
    std::uint32_t key_len;
    std::uint32_t n_components;
    std::uint64_t components_off;
    std::uint32_t has_lines;
    std::uint32_t n_lines;
    std::uint64_t n_grid;
    std::uint64_t grid_off;
    std::uint64_t line_energies_off;
    std::uint64_t lines_off;  // n_lines blob::GammaLine
};

namespace blob {

inline constexpr char kMagic[8] = {'K', 'V', 'N', 'D', 'A', 'T', '0', '1'};
inline constexpr std::uint64_t kVersion = 2;

enum TableId : std::size_t { Removal = 0, Photon = 1, DoseNeutron = 2, DosePhoton = 3 };

struct TabTable {
    std::uint64_t count, index_off, points, reserved;
};

struct GammaTable {
    std::uint64_t count, index_off, line_records, lines, line_values, components, spectra, reserved;
};

struct Header {
    char magic[8];
    std::uint64_t version;
    std::uint64_t size;
    TabTable tabs[4];
    GammaTable gamma;
    std::uint64_t reserved[6];
};

struct TabEntry {
    std::uint64_t key_off;
    std::uint32_t key_len;
    std::uint32_t n;
    std::uint64_t x_off;
    std::uint64_t y_off;
};

struct GammaComponent {
    std::uint64_t n_xs, xs_grid_off, xs_off, n_spectra, spectra_off;
};

// Outgoing energies are f64, the spectrum values f32.
struct GammaSpectrum {
    double e_in;
    std::uint64_t n, x_off, y_off;
};

// A line's production cross-section (f32 values) on grid[first, first + count); zero
// elsewhere. The run keeps one zero neighbour on each side, so interpolating
// on the shortened grid gives what the full row would.
struct GammaLine {
    std::uint32_t first, count;
    std::uint64_t values_off;
};

// Logarithms of a Table 4 record's line data, worked out beforehand: of its
// grid (n_grid values) and of each line's values widened to f64 (line k's at
// values + first[k]).
struct LineLogs {
    const double* grid = nullptr;
    const double* values = nullptr;
    const std::uint64_t* first = nullptr;
};

static_assert(sizeof(Header) == 264);
static_assert(sizeof(TabEntry) == 32);
static_assert(sizeof(GammaRecord) == 64);
static_assert(sizeof(GammaComponent) == 40);
static_assert(sizeof(GammaSpectrum) == 32);
static_assert(sizeof(GammaLine) == 16);

// Read-only view of one blob. The base must be 8-byte aligned.
class View {
public:
    View(const unsigned char* base, std::size_t size) noexcept : base_(base), size_(size) {}

    // The header, or null when the bytes are not a blob of this version.
    const Header* header() const noexcept;

    std::optional<Tabulated> find_tab(TableId table, std::string_view key) const noexcept;
    // Position of a record in its table's index, and the record at a position.
    std::optional<std::size_t> tab_index(TableId table, std::string_view key) const noexcept;
    Tabulated tab_at(TableId table, std::size_t i) const noexcept;
    std::size_t tab_count(TableId table) const noexcept;
    std::string_view tab_key(TableId table, std::size_t i) const noexcept;

    const GammaRecord* find_gamma(std::string_view key) const noexcept;
    const GammaRecord* gamma_at(std::size_t i) const noexcept;
    std::string_view key_of(const GammaRecord& rec) const noexcept;
    // `logs`, when given, must be those of `rec` (see make_line_logs).
    std::vector<std::pair<double, double>> gamma_lines(const GammaRecord* rec, double energy,
                                                       const LineLogs* logs = nullptr) const;
    // The LineLogs of a record in `memory` (line_logs_bytes(rec) bytes, 8-byte aligned).
    std::size_t line_logs_bytes(const GammaRecord& rec) const noexcept;
    LineLogs make_line_logs(const GammaRecord& rec, void* memory) const noexcept;
    std::size_t gamma_count() const noexcept;
    std::vector<GammaContinuum> gamma_continuum(const GammaRecord* rec, double energy) const;

private:
    template <class T>
    const T* at(std::uint64_t off) const noexcept {
        return reinterpret_cast<const T*>(base_ + off);
    }
    std::span<const double> doubles(std::uint64_t off, std::uint64_t n) const noexcept {
        return {at<double>(off), static_cast<std::size_t>(n)};
    }
    std::span<const float> floats(std::uint64_t off, std::uint64_t n) const noexcept {
        return {at<float>(off), static_cast<std::size_t>(n)};
    }
    std::string_view text(std::uint64_t off, std::uint32_t len) const noexcept {
        return {reinterpret_cast<const char*>(base_ + off), len};
    }
    template <class Entry>
    const Entry* find_entry(std::uint64_t index_off, std::uint64_t count, std::string_view key) const noexcept;

    const unsigned char* base_;
    std::size_t size_;
};

// The blob linked into the module.
View linked() noexcept;

}  // namespace blob
}  // namespace korvane
