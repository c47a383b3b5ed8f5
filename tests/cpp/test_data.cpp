#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data.hpp"
#include "data_blob.hpp"

extern "C" const unsigned char korvane_nucdata_blob[];

namespace korvane {
namespace {

// ---------------------------------------------------------------------------
// Compiled-in tables: spot checks against the evaluated data.

TEST(DataTables, SpotValues) {
    struct Spot {
        const char* what;
        Result<double> got;
        double expected;
    };
    const std::vector<Spot> spots = {
        {"photon H at 1e11 eV", get_photon_removal_xs("H", 1e11), 0.020718041999999767},
        {"photon Pb at 1e11 eV", get_photon_removal_xs("Pb", 1e11), 41.18471139995332},
        {"photon O at 1e11 eV", get_photon_removal_xs("O", 1e11), 0.5949864199999165},
        {"photon Fe at 1e11 eV", get_photon_removal_xs("Fe", 1e11), 5.18284337999798},
        {"photon dose AP at 1e4 eV", get_dose_coefficient(Particle::Photon, "AP", 1e4), 0.0685},
        {"photon dose AP at 1.5e4 eV", get_dose_coefficient(Particle::Photon, "AP", 1.5e4), 0.156},
        {"photon dose AP at 2e4 eV", get_dose_coefficient(Particle::Photon, "AP", 2e4), 0.225},
        {"photon dose ISO at 1e4 eV", get_dose_coefficient(Particle::Photon, "ISO", 1e4), 0.0288},
        {"photon dose AP at 1e10 eV", get_dose_coefficient(Particle::Photon, "AP", 1e10), 90.4},
        {"neutron dose AP at 1e-3 eV", get_dose_coefficient(Particle::Neutron, "AP", 0.001), 3.09},
        {"neutron dose AP at 1e-2 eV", get_dose_coefficient(Particle::Neutron, "AP", 0.01), 3.55},
        {"neutron dose AP at 2.5e-2 eV", get_dose_coefficient(Particle::Neutron, "AP", 0.025), 4.0},
        {"neutron dose AP at 5e9 eV", get_dose_coefficient(Particle::Neutron, "AP", 5e9), 716.0},
        {"neutron dose AP at 1e10 eV", get_dose_coefficient(Particle::Neutron, "AP", 1e10), 933.0},
        {"neutron dose ISO at 1e-3 eV", get_dose_coefficient(Particle::Neutron, "ISO", 0.001), 1.29},
    };
    for (const Spot& s : spots) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.got.has_value()) << s.got.error().message();
        EXPECT_EQ(*s.got, s.expected);
    }
}

TEST(DataTables, HydrogenRemovalRecord) {
    const auto rec = find_removal_record("H1");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->x.size(), 153u);
    EXPECT_EQ(rec->x.front(), 1e-5);
    EXPECT_EQ(rec->x.back(), 2e7);
    // About half of hydrogen's elastic cross-section plus capture at 1e-5 eV.
    EXPECT_NEAR(*get_removal_cross_section("H1", 1e-5), 26.94673, 5e-6);
    // The last tabulated value is reachable; one ulp-ish step above it is not.
    EXPECT_EQ(*get_removal_cross_section("H1", 2e7), rec->y.back());
}

// Every record of the linked tables carries the logarithms of its points,
// bit for bit std::log of each energy and value, worked out once per process:
// threads that find a record for the first time at once all get the same array.
TEST(DataTables, RecordsCarryTheLogarithmsOfTheirPoints) {
    const auto check = [](const std::optional<Tabulated>& rec) {
        ASSERT_TRUE(rec.has_value());
        ASSERT_NE(rec->logs, nullptr);
        const std::size_t n = rec->x.size();
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(rec->logs->ln_x[i]), std::bit_cast<std::uint64_t>(std::log(rec->x[i])));
            const double ln_y = std::log(rec->y[i]);
            if (!std::isnan(ln_y)) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(rec->logs->ln_y[i]), std::bit_cast<std::uint64_t>(ln_y));
            }
        }
        // Every energy of the grid, the midpoints and the ends interpolate as the plain rule does.
        std::vector<double> queries(rec->x.begin(), rec->x.end());
        for (std::size_t i = 0; i + 1 < n; ++i) queries.push_back(0.5 * (rec->x[i] + rec->x[i + 1]));
        queries.push_back(std::nextafter(rec->x[n - 1], 0.0));
        for (double e : queries) {
            const auto want = interpolate_on_grid(rec->x, rec->y, e);
            double got = 0.0;
            ASSERT_EQ(interpolate_on_grid_logs(rec->x, rec->y, *rec->logs, e, std::log(e), got), want.has_value()) << e;
            if (want) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(*want)) << e;
            }
        }
    };
    check(find_removal_record("Fe56"));
    check(find_photon_record("Pb"));
    check(find_dose_record(Particle::Photon, "ap"));
    check(find_dose_record(Particle::Neutron, "ISO"));
    EXPECT_EQ(find_photon_record("Pb")->logs, find_photon_record("Pb")->logs);

    // Records no test has found yet, found by eight threads at once.
    const char* keys[] = {"U238", "Pu239", "Zr90", "Mo98"};
    std::vector<std::vector<const GridLogs*>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (const char* k : keys) seen[t].push_back(find_removal_record(k)->logs);
        });
    for (auto& th : threads) th.join();
    for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]);
    for (const char* k : keys) check(find_removal_record(k));
}

// The discrete lines of the linked table, read on the logarithms worked out
// once per record, are bit for bit those read without them.
TEST(GammaTable, LinesOnTheirLogarithmsAreThePlainOnes) {
    const blob::View v = blob::linked();
    std::size_t compared = 0;
    for (const char* key : {"Fe56", "H1", "Cr52", "Ni58", "Mn55", "Cl35"}) {
        const GammaRecord* rec = lookup_gamma_nuclide(key);
        if (rec == nullptr) continue;
        for (double e : {0.0253, 1e3, 2e6, 14.1e6, 1.99e7}) {
            const auto got = gamma_lines_of(rec, e);
            const auto want = v.gamma_lines(rec, e);
            ASSERT_EQ(got.size(), want.size()) << key << " " << e;
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_EQ(got[k].first, want[k].first);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k].second), std::bit_cast<std::uint64_t>(want[k].second))
                    << key << " " << e << " line " << got[k].first;
            }
            compared += got.size();
        }
    }
    if (data_stats().gamma_lines > 0) {
        EXPECT_GT(compared, 0u);
    }
}

TEST(DataTables, DoseGridsStartAtShiftedDecimals) {
    // The first energies are the doubles nearest to 1e-3 eV and 1e4 eV.
    EXPECT_TRUE(get_dose_coefficient(Particle::Neutron, "AP", 0.001).has_value());
    EXPECT_FALSE(get_dose_coefficient(Particle::Neutron, "AP", std::nextafter(0.001, 0.0)).has_value());
    EXPECT_TRUE(get_dose_coefficient(Particle::Photon, "AP", 10000.0).has_value());
    EXPECT_FALSE(get_dose_coefficient(Particle::Photon, "AP", std::nextafter(10000.0, 0.0)).has_value());
}

TEST(DataTables, DoseGeometryIsUpperCased) {
    const double ap = *get_dose_coefficient(Particle::Neutron, "AP", 1e6);
    for (const char* g : {"ap", "Ap", "aP"}) {
        SCOPED_TRACE(g);
        const auto r = get_dose_coefficient(Particle::Neutron, g, 1e6);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, ap);
    }
    const double iso = *get_dose_coefficient(Particle::Photon, "ISO", 1e6);
    // Non-ASCII letters whose upper case is ASCII: dotless i and long s.
    for (const char* g : {"iso", "\u0131so", "i\u017fo", "\u0131\u017fO"}) {
        SCOPED_TRACE(g);
        const auto r = get_dose_coefficient(Particle::Photon, g, 1e6);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, iso);
    }
    for (const char* g : {"rlat", "llat", "rot", "pa", "Rot"}) {
        EXPECT_TRUE(get_dose_coefficient(Particle::Neutron, g, 1e6).has_value()) << g;
    }
}

TEST(DataTables, AccessorFailures) {
    struct Fail {
        const char* what;
        Result<double> got;
        CalcError::Kind kind;
        std::string message;
    };
    const std::vector<Fail> fails = {
        {"unknown nuclide", get_removal_cross_section("Xx1", 1e6), CalcError::Kind::UnknownNuclide,
         "unknown nuclide: Xx1"},
        {"nuclide names are case-sensitive", get_removal_cross_section("h1", 1e6), CalcError::Kind::UnknownNuclide,
         "unknown nuclide: h1"},
        {"removal above the grid", get_removal_cross_section("H1", 2.0000001e7), CalcError::Kind::EnergyOutOfRange,
         "energy 20000001 eV is outside data range [0.00001, 20000000] for nuclide H1"},
        {"removal above the grid (25 MeV)", get_removal_cross_section("H1", 2.5e7), CalcError::Kind::EnergyOutOfRange,
         "energy 25000000 eV is outside data range [0.00001, 20000000] for nuclide H1"},
        {"removal below the grid", get_removal_cross_section("H1", 9e-6), CalcError::Kind::EnergyOutOfRange,
         "energy 0.000009 eV is outside data range [0.00001, 20000000] for nuclide H1"},
        {"unknown element", get_photon_removal_xs("Es2", 1e6), CalcError::Kind::UnknownElement,
         "unknown element: Es2"},
        {"nuclide where an element is expected", get_photon_removal_xs("Fe56", 1e6), CalcError::Kind::UnknownElement,
         "unknown element: Fe56"},
        {"photon below 1 eV", get_photon_removal_xs("Fe", 0.5), CalcError::Kind::EnergyOutOfRange,
         "energy 0.5 eV is outside data range [1, 100000000000] for nuclide Fe"},
        {"unknown geometry", get_dose_coefficient(Particle::Neutron, "XY", 1e6), CalcError::Kind::UnknownDoseGeometry,
         "unknown dose geometry: XY (expected AP, PA, RLAT, LLAT, ROT, or ISO)"},
        {"geometry kept as given", get_dose_coefficient(Particle::Neutron, "\u00e4p", 1e6),
         CalcError::Kind::UnknownDoseGeometry, "unknown dose geometry: \u00e4p (expected AP, PA, RLAT, LLAT, ROT, or ISO)"},
        {"empty geometry", get_dose_coefficient(Particle::Neutron, "", 1e6), CalcError::Kind::UnknownDoseGeometry,
         "unknown dose geometry:  (expected AP, PA, RLAT, LLAT, ROT, or ISO)"},
        {"photon dose below the grid", get_dose_coefficient(Particle::Photon, "AP", 5e3),
         CalcError::Kind::EnergyOutOfRange,
         "energy 5000 eV is outside data range [10000, 10000000000] for nuclide photon dose AP"},
        {"dose error keeps the geometry as given", get_dose_coefficient(Particle::Neutron, "iso", 2e10),
         CalcError::Kind::EnergyOutOfRange,
         "energy 20000000000 eV is outside data range [0.001, 10000000000] for nuclide neutron dose iso"},
    };
    for (const Fail& f : fails) {
        SCOPED_TRACE(f.what);
        ASSERT_FALSE(f.got.has_value());
        EXPECT_EQ(f.got.error().kind(), f.kind);
        EXPECT_EQ(f.got.error().message(), f.message);
    }
}

std::vector<std::string> registry_nuclides() {
    const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "data" / "nuclides.tsv";
    std::ifstream in(path);
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("nuclide\t", 0) == 0) continue;
        names.push_back(line.substr(0, line.find('\t')));
    }
    return names;
}

TEST(DataTables, EveryRegistryNuclideHasARemovalRecord) {
    const auto names = registry_nuclides();
    ASSERT_EQ(names.size(), 306u);
    for (const auto& n : names) {
        EXPECT_TRUE(find_removal_record(n).has_value()) << n;
        EXPECT_TRUE(get_removal_cross_section(n, 1e6).has_value()) << n;
    }
}

void expect_well_formed(std::span<const double> x, std::span<const double> y, const std::string& key) {
    ASSERT_EQ(x.size(), y.size()) << key;
    ASSERT_GE(x.size(), 2u) << key;
    for (std::size_t i = 1; i < x.size(); ++i) {
        ASSERT_LE(x[i - 1], x[i]) << key << " at point " << i;
    }
    EXPECT_LT(x.front(), x.back()) << key;
    for (double v : y) ASSERT_TRUE(std::isfinite(v) && v >= 0.0) << key;
}

TEST(DataTables, RemovalRecordsAreSortedAscendingAndStartAt1e5) {
    const DataStats s = data_stats();
    ASSERT_GT(s.removal_records, 500u);
    std::size_t points = 0;
    std::string_view prev;
    for (std::size_t i = 0; i < s.removal_records; ++i) {
        const std::string_view key = removal_key(i);
        ASSERT_FALSE(key.empty());
        if (i > 0) {
            ASSERT_LT(prev, key);  // strict byte order: binary search depends on it
        }
        prev = key;
        const auto rec = find_removal_record(key);
        ASSERT_TRUE(rec.has_value()) << key;
        EXPECT_EQ(rec->x.front(), 1e-5) << key;
        expect_well_formed(rec->x, rec->y, std::string(key));
        points += rec->x.size();
    }
    EXPECT_EQ(points, s.removal_points);
    EXPECT_TRUE(removal_key(s.removal_records).empty());
    for (const char* k : {"n1", "Ag110_m1", "Am242_m1", "U238", "Pb208", "O16"}) {
        EXPECT_TRUE(find_removal_record(k).has_value()) << k;
    }
}

TEST(DataTables, PhotonRecordsCoverHydrogenToFermium) {
    const DataStats s = data_stats();
    EXPECT_EQ(s.photon_records, 100u);
    for (const char* el : {"H", "He", "O", "Fe", "Pb", "U", "Fm"}) {
        const auto rec = find_photon_record(el);
        ASSERT_TRUE(rec.has_value()) << el;
        EXPECT_EQ(rec->x.front(), 1.0) << el;
        EXPECT_EQ(rec->x.back(), 1e11) << el;
        expect_well_formed(rec->x, rec->y, el);
    }
    EXPECT_FALSE(find_photon_record("Md").has_value());
}

// ---------------------------------------------------------------------------
// Secondary-gamma accessors on a small hand-made blob.

class BlobBuilder {
public:
    BlobBuilder() : words_(1 << 14, 0) { reserve(sizeof(blob::Header)); }

    std::uint64_t reserve(std::size_t bytes) {
        const std::uint64_t off = used_ * 8;
        used_ += (bytes + 7) / 8;
        if (used_ > words_.size()) words_.resize(2 * used_, 0);
        return off;
    }
    std::uint64_t doubles(const std::vector<double>& v) {
        const std::uint64_t off = reserve(v.size() * 8);
        if (!v.empty()) std::memcpy(bytes() + off, v.data(), v.size() * 8);
        return off;
    }
    std::uint64_t floats(const std::vector<double>& v) {
        std::vector<float> f(v.begin(), v.end());
        const std::uint64_t off = reserve(f.size() * 4);
        if (!f.empty()) std::memcpy(bytes() + off, f.data(), f.size() * 4);
        return off;
    }
    std::uint64_t text(const std::string& s) {
        const std::uint64_t off = reserve(s.size());
        std::memcpy(bytes() + off, s.data(), s.size());
        return off;
    }
    template <class T>
    void put(std::uint64_t off, const T& value) {
        std::memcpy(bytes() + off, &value, sizeof(T));
    }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words_.data()); }
    std::size_t size() const { return used_ * 8; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t used_ = 0;
};

struct SpectrumIn {
    double e_in;
    std::vector<double> x, y;
};
struct ComponentIn {
    std::vector<double> xs_grid, xs;
    std::vector<SpectrumIn> spectra;
};
struct RecordIn {
    std::string key;
    std::vector<ComponentIn> continua;
    bool has_lines = false;
    std::vector<double> grid, energies;
    std::vector<std::vector<double>> line_xs;
};

// Records must be given in key order, as the packer writes them.
void build_gamma_blob(BlobBuilder& b, const std::vector<RecordIn>& recs) {
    const std::uint64_t index = b.reserve(sizeof(GammaRecord) * recs.size());
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const RecordIn& r = recs[i];
        GammaRecord e{};
        e.key_off = b.text(r.key);
        e.key_len = static_cast<std::uint32_t>(r.key.size());
        e.n_components = static_cast<std::uint32_t>(r.continua.size());
        e.components_off = b.reserve(sizeof(blob::GammaComponent) * r.continua.size());
        for (std::size_t c = 0; c < r.continua.size(); ++c) {
            const ComponentIn& ci = r.continua[c];
            blob::GammaComponent comp{};
            comp.n_xs = ci.xs_grid.size();
            comp.xs_grid_off = b.doubles(ci.xs_grid);
            comp.xs_off = b.doubles(ci.xs);
            comp.n_spectra = ci.spectra.size();
            comp.spectra_off = b.reserve(sizeof(blob::GammaSpectrum) * ci.spectra.size());
            for (std::size_t k = 0; k < ci.spectra.size(); ++k) {
                blob::GammaSpectrum s{ci.spectra[k].e_in, ci.spectra[k].x.size(), b.doubles(ci.spectra[k].x),
                                      b.floats(ci.spectra[k].y)};
                b.put(comp.spectra_off + k * sizeof(blob::GammaSpectrum), s);
            }
            b.put(e.components_off + c * sizeof(blob::GammaComponent), comp);
        }
        if (r.has_lines) {
            e.has_lines = 1;
            e.n_lines = static_cast<std::uint32_t>(r.energies.size());
            e.n_grid = r.grid.size();
            e.grid_off = b.doubles(r.grid);
            e.line_energies_off = b.doubles(r.energies);
            e.lines_off = b.reserve(sizeof(blob::GammaLine) * r.line_xs.size());
            for (std::size_t k = 0; k < r.line_xs.size(); ++k) {
                // Non-zero run plus one zero neighbour on each side, as packed.
                const auto& row = r.line_xs[k];
                std::size_t lo = 0, hi = row.size();
                while (lo < row.size() && row[lo] == 0.0) ++lo;
                while (hi > lo && row[hi - 1] == 0.0) --hi;
                blob::GammaLine line{};
                if (lo < hi) {
                    lo = lo > 0 ? lo - 1 : 0;
                    hi = std::min(hi + 1, row.size());
                    line.first = static_cast<std::uint32_t>(lo);
                    line.count = static_cast<std::uint32_t>(hi - lo);
                    line.values_off = b.floats(std::vector<double>(row.begin() + static_cast<std::ptrdiff_t>(lo),
                                                                   row.begin() + static_cast<std::ptrdiff_t>(hi)));
                }
                b.put(e.lines_off + k * sizeof(blob::GammaLine), line);
            }
        }
        b.put(index + i * sizeof(GammaRecord), e);
    }
    blob::Header h{};
    std::memcpy(h.magic, blob::kMagic, sizeof h.magic);
    h.version = blob::kVersion;
    h.size = b.size();
    h.gamma.count = recs.size();
    h.gamma.index_off = index;
    b.put(0, h);
}

class GammaAccessors : public ::testing::Test {
protected:
    void SetUp() override {
        RecordIn a;
        a.key = "Aa1";
        a.has_lines = true;
        a.grid = {1, 10, 100};
        a.energies = {1e6, 2e6, 3e6, 4e6};
        a.line_xs = {{1, 2, 3}, {0, 0, 5}, {0, 0, 0}, {0, 7, 0}};
        // Component 0: two spectra, the second finer.
        a.continua.push_back({{1, 100}, {2, 2}, {{1, {0, 10}, {1, 1}}, {100, {0, 5, 10}, {0, 2, 4}}}});
        // Component 1: three spectra over a wider cross-section grid.
        a.continua.push_back({{0.1, 1000},
                              {3, 3},
                              {{10, {1, 2}, {5, 6}}, {20, {1, 2, 3}, {1, 1, 1}}, {30, {1, 2}, {7, 7}}}});
        // Component 2: never produced (zero cross-section).
        a.continua.push_back({{1, 1000}, {0, 0}, {{10, {1, 2}, {1, 1}}}});
        // Component 3: produced but without spectra.
        a.continua.push_back({{1, 1000}, {1, 1}, {}});
        // Component 4: a single spectrum used at every energy; equal sizes.
        a.continua.push_back({{1, 1000}, {4, 4}, {{500, {1, 3}, {2, 2}}}});
        RecordIn b;
        b.key = "Bb2";
        // Equal point counts: the lower spectrum's grid is used.
        b.continua.push_back({{1, 100}, {1, 1}, {{1, {0, 4}, {2, 2}}, {100, {0, 8}, {4, 4}}}});
        RecordIn c;
        c.key = "Cc3";
        build_gamma_blob(builder_, {a, b, c});
    }
    blob::View view() { return blob::View(builder_.bytes(), builder_.size()); }
    BlobBuilder builder_;
};

TEST_F(GammaAccessors, LookupIsExactByKey) {
    const auto v = view();
    ASSERT_NE(v.find_gamma("Aa1"), nullptr);
    ASSERT_NE(v.find_gamma("Cc3"), nullptr);
    EXPECT_EQ(v.key_of(*v.find_gamma("Bb2")), "Bb2");
    for (const char* k : {"Aa", "Aa10", "aa1", "Zz9", ""}) EXPECT_EQ(v.find_gamma(k), nullptr) << k;
}

TEST_F(GammaAccessors, LinesKeepPositiveValuesInTableOrder) {
    const auto v = view();
    const GammaRecord* a = v.find_gamma("Aa1");
    using Lines = std::vector<std::pair<double, double>>;
    EXPECT_EQ(v.gamma_lines(a, 1), (Lines{{1e6, 1}}));
    EXPECT_EQ(v.gamma_lines(a, 100), (Lines{{1e6, 3}, {2e6, 5}}));
    EXPECT_EQ(v.gamma_lines(a, 10), (Lines{{1e6, 2}, {4e6, 7}}));
    // Next to a line's non-zero run the value still falls linearly to zero.
    const auto rising = v.gamma_lines(a, 5.5);
    ASSERT_EQ(rising.size(), 2u);
    EXPECT_EQ(rising[1].first, 4e6);
    EXPECT_DOUBLE_EQ(rising[1].second, 3.5);
    EXPECT_EQ(v.gamma_lines(a, 0.5), Lines{});    // below the shared grid counts as zero
    EXPECT_EQ(v.gamma_lines(a, 1000), Lines{});   // above it too
    EXPECT_EQ(v.gamma_lines(v.find_gamma("Bb2"), 10), Lines{});  // no line data
    EXPECT_EQ(v.gamma_lines(nullptr, 10), Lines{});
    const auto mid = v.gamma_lines(a, 55);
    ASSERT_EQ(mid.size(), 3u);
    EXPECT_DOUBLE_EQ(mid[1].second, 2.5);  // 0 -> 5, linear
    EXPECT_DOUBLE_EQ(mid[2].second, 3.5);  // 7 -> 0, linear
}

TEST_F(GammaAccessors, ContinuumChoosesAndMixesSpectra) {
    const auto v = view();
    const GammaRecord* a = v.find_gamma("Aa1");
    struct Expect {
        std::size_t component_index;  // position in the result list
        double sigma;
        std::vector<double> x, y;
    };
    const std::vector<std::pair<double, std::vector<Expect>>> cases = {
        // Component 0 mixes its two spectra on the finer grid of the second
        // (a = 1 everywhere, b = 0, 2, 4; weight (E - 1)/99); component 1 is
        // below its first incident energy and copies its first spectrum;
        // component 4 always copies its single spectrum.
        {5,
         {{0, 2, {0, 5, 10}, {1 - 4.0 / 99, 1 + 4.0 / 99, 1 + 12.0 / 99}},
          {1, 3, {1, 2}, {5, 6}},
          {2, 4, {1, 3}, {2, 2}}}},
        // E equal to the first incident energy of component 0: first interval,
        // weight 0, on the finer grid of the second spectrum.
        {1, {{0, 2, {0, 5, 10}, {1, 1, 1}}, {1, 3, {1, 2}, {5, 6}}, {2, 4, {1, 3}, {2, 2}}}},
        // Component 1 halfway between 10 and 20 eV: the 3-point grid of the
        // 20 eV spectrum, the coarser 10 eV spectrum counting as 0 beyond its grid.
        {15,
         {{0, 2, {0, 5, 10}, {1 - 14.0 / 99, 1 + 14.0 / 99, 1 + 42.0 / 99}},
          {1, 3, {1, 2, 3}, {3, 3.5, 0.5}},
          {2, 4, {1, 3}, {2, 2}}}},
        // E equal to the last incident energy of component 1: last interval, weight 1.
        {30,
         {{0, 2, {0, 5, 10}, {1 - 29.0 / 99, 1 + 29.0 / 99, 1 + 87.0 / 99}},
          {1, 3, {1, 2, 3}, {7, 7, 0}},
          {2, 4, {1, 3}, {2, 2}}}},
        // Above the last incident energy of component 1: its last spectrum is
        // copied; component 0 has no cross-section above 100 eV and is skipped.
        {200, {{0, 3, {1, 2}, {7, 7}}, {1, 4, {1, 3}, {2, 2}}}},
    };
    for (const auto& [e, expects] : cases) {
        SCOPED_TRACE(e);
        const auto got = v.gamma_continuum(a, e);
        ASSERT_EQ(got.size(), expects.size());
        for (const Expect& x : expects) {
            const GammaContinuum& g = got[x.component_index];
            EXPECT_DOUBLE_EQ(g.production_xs, x.sigma);
            EXPECT_EQ(g.photon_energies, x.x);
            ASSERT_EQ(g.values.size(), x.y.size());
            for (std::size_t i = 0; i < x.y.size(); ++i) EXPECT_NEAR(g.values[i], x.y[i], 1e-12) << i;
        }
    }
    // Halfway for component 0: a = 1 everywhere, b = 0, 2, 4 -> 0.5, 1.5, 2.5 at E = 50.5.
    const auto half = v.gamma_continuum(a, 50.5);
    ASSERT_GE(half.size(), 1u);
    EXPECT_EQ(half[0].photon_energies, (std::vector<double>{0, 5, 10}));
    EXPECT_NEAR(half[0].values[0], 0.5, 1e-12);
    EXPECT_NEAR(half[0].values[1], 1.5, 1e-12);
    EXPECT_NEAR(half[0].values[2], 2.5, 1e-12);
}

TEST_F(GammaAccessors, EqualSizedSpectraUseTheLowerGridAndMissingDataIsEmpty) {
    const auto v = view();
    const auto b = v.gamma_continuum(v.find_gamma("Bb2"), 50.5);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].photon_energies, (std::vector<double>{0, 4}));
    // Upper spectrum at 4 eV: 4 (log-log between 4 and 4); lower: 2 -> 3 at mid-energy.
    EXPECT_NEAR(b[0].values[1], 3.0, 1e-12);
    EXPECT_TRUE(v.gamma_continuum(v.find_gamma("Cc3"), 10).empty());
    EXPECT_TRUE(v.gamma_continuum(nullptr, 10).empty());
    EXPECT_TRUE(v.gamma_lines(v.find_gamma("Cc3"), 10).empty());
}

TEST(GammaBlob, NotABlobReadsAsEmpty) {
    std::vector<std::uint64_t> junk(64, 0x0102030405060708ULL);
    const blob::View v(reinterpret_cast<const unsigned char*>(junk.data()), junk.size() * 8);
    EXPECT_EQ(v.header(), nullptr);
    EXPECT_EQ(v.find_gamma("H1"), nullptr);
    EXPECT_FALSE(v.find_tab(blob::Removal, "H1").has_value());
}

// ---------------------------------------------------------------------------
// Secondary-gamma table as compiled in (present once its tool has run).

TEST(GammaTable, CompiledInRecords) {
    const DataStats s = data_stats();
    if (s.gamma_records == 0) GTEST_SKIP() << "no secondary-gamma table packed";
    std::string_view prev;
    for (std::size_t i = 0; i < s.gamma_records; ++i) {
        const std::string_view key = gamma_key(i);
        if (i > 0) {
            ASSERT_LT(prev, key);
        }
        prev = key;
        ASSERT_NE(lookup_gamma_nuclide(key), nullptr) << key;
        // Every gamma record belongs to an evaluation with a removal record.
        EXPECT_TRUE(find_removal_record(key).has_value()) << key;
    }
    EXPECT_TRUE(gamma_key(s.gamma_records).empty());
    // Surrogates carry no secondary-gamma data of their donor's; those with
    // measured thermal-capture lines (EGAF) carry their capture photons.
    for (const char* k : {"Ta180", "Pt192", "Pa233", "Pu239"}) {
        EXPECT_EQ(lookup_gamma_nuclide(k), nullptr) << k;
        EXPECT_TRUE(get_gamma_lines(k, 0.0253).empty()) << k;
        EXPECT_TRUE(get_gamma_continuum(k, 0.0253).empty()) << k;
    }
    for (const char* k : {"Mn55", "Ni58", "Pb206", "Th232"}) {
        EXPECT_NE(lookup_gamma_nuclide(k), nullptr) << k;
        EXPECT_FALSE(get_gamma_lines(k, 0.0253).empty()) << k;
        EXPECT_EQ(get_gamma_continuum(k, 0.0253).size(), 1u) << k;  // the unresolved remainder
    }
    // Mn55's strongest primary, 7243.52 keV, at 1.36 b of its 13.3 b thermal capture
    double mn_primary = 0.0;
    for (const auto& [energy, xs] : get_gamma_lines("Mn55", 0.0253)) {
        if (energy == 7243520.0) mn_primary = xs;
    }
    EXPECT_NEAR(mn_primary, 1.36, 1.36 * 2e-3);
    EXPECT_TRUE(get_gamma_lines("Xx1", 0.0253).empty());
}

TEST(GammaTable, GridsAscend) {
    const blob::View v = blob::linked();
    const DataStats s = data_stats();
    if (s.gamma_records == 0) GTEST_SKIP() << "no secondary-gamma table packed";
    const unsigned char* base = korvane_nucdata_blob;
    auto span_at = [base](std::uint64_t off, std::uint64_t n) {
        return std::span<const double>(reinterpret_cast<const double*>(base + off), static_cast<std::size_t>(n));
    };
    auto ascending = [](std::span<const double> x) {
        for (std::size_t i = 1; i < x.size(); ++i) {
            if (!(x[i - 1] <= x[i])) return false;
        }
        return true;
    };
    std::size_t lines = 0, line_values = 0, components = 0, spectra = 0;
    for (std::size_t i = 0; i < s.gamma_records; ++i) {
        const GammaRecord& r = *v.gamma_at(i);
        const std::string key(v.key_of(r));
        if (r.has_lines != 0) {
            EXPECT_TRUE(ascending(span_at(r.grid_off, r.n_grid))) << key;
            EXPECT_TRUE(ascending(span_at(r.line_energies_off, r.n_lines))) << key;
            lines += r.n_lines;
            line_values += r.n_lines * r.n_grid;
        }
        const auto* comps = reinterpret_cast<const blob::GammaComponent*>(base + r.components_off);
        for (std::uint32_t c = 0; c < r.n_components; ++c) {
            EXPECT_TRUE(ascending(span_at(comps[c].xs_grid_off, comps[c].n_xs))) << key;
            const auto* sp = reinterpret_cast<const blob::GammaSpectrum*>(base + comps[c].spectra_off);
            for (std::uint64_t k = 0; k < comps[c].n_spectra; ++k) {
                EXPECT_TRUE(ascending(span_at(sp[k].x_off, sp[k].n))) << key;
                if (k > 0) {
                    EXPECT_LT(sp[k - 1].e_in, sp[k].e_in) << key;
                }
            }
            spectra += comps[c].n_spectra;
            ++components;
        }
    }
    EXPECT_EQ(lines, s.gamma_lines);
    EXPECT_EQ(line_values, s.gamma_line_values);
    EXPECT_EQ(components, s.gamma_continuum_components);
    EXPECT_EQ(spectra, s.gamma_spectra);
}

TEST(GammaTable, CaptureLinesOfHydrogenAndIron) {
    if (data_stats().gamma_records == 0) GTEST_SKIP() << "no secondary-gamma table packed";
    // Present at some incident energy (below the resolved-resonance range an
    // evaluation's capture background may be zero).
    auto has_line = [](const char* nuclide, double lo, double hi) {
        for (double en : {0.0253, 1.0, 1e2, 1e4, 1e5, 1e6, 2e6, 5e6}) {
            for (const auto& [e, xs] : get_gamma_lines(nuclide, en)) {
                if (e >= lo && e <= hi && xs > 0.0) return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has_line("H1", 2.22e6, 2.23e6));
    EXPECT_FALSE(get_gamma_lines("H1", 0.0253).empty());
    EXPECT_TRUE(has_line("Fe56", 7.6e6, 7.7e6));
}

}  // namespace
}  // namespace korvane
