"""korvane geometry: ray chords, the overlap rule, extended sources against
closed forms, a point source against photon_dose, and input checks."""

import json
import math
import pickle

import numpy as np
import pytest

import korvane
import korvane_core as kc
from korvane.geometry.tracing import trace

IRON = kc.Material({"Fe": 1.0}, 7.874)
LEAD = kc.Material({"Pb": 1.0}, 11.35)
WATER = kc.Material({"H2O": 1.0}, 1.0)
MEV = kc.Source("photon", 1e6)
CO60 = kc.Source("photon", [(1173.228e3, 0.9985), (1332.492e3, 0.999826)])


def mu(material, energy):
    """1/cm from the module's own point kernel (optical thickness of 1 cm)."""
    return kc.calculate_flux([kc.Layer(1.0, material)], kc.Source("photon", energy)).optical_thickness


def coef(energy, geometry="AP"):
    """Effective dose per unit fluence (Sv cm2) from the module's bare point kernel."""
    r = kc.calculate_dose([kc.Layer(1.0)], kc.Source("photon", energy), geometry)
    return r.dose / r.flux


def sievert(theta1, theta2, b):
    """F(theta, b) = integral of exp(-b sec t) dt from theta1 to theta2, by mpmath
    when installed, otherwise by 400-panel Gauss-Legendre."""
    try:
        import mpmath
    except ImportError:
        x, w = np.polynomial.legendre.leggauss(20)
        edges = np.linspace(theta1, theta2, 401)
        total = 0.0
        for a, c in zip(edges[:-1], edges[1:]):
            t = 0.5 * (c - a) * x + 0.5 * (a + c)
            total += 0.5 * (c - a) * float(np.sum(w * np.exp(-b / np.cos(t))))
        return total
    return float(mpmath.quad(lambda t: mpmath.exp(-b * mpmath.sec(t)), [theta1, 0, theta2]))


# ------------------------------------------------------------------ chords

SHAPES = [
    korvane.Sphere((1, 2, 3), 5),
    korvane.Sphere((0, 0, 0), 5, inner_radius=3),
    korvane.Box((-1, -2, -3), (4, 2, 1)),
    korvane.Cylinder((0, 0, -4), (0, 0, 4), 3),
    korvane.Cylinder((-2, -1, 0), (3, 4, 2), 3, inner_radius=1.5),
    korvane.Slab((1, 1, 0), -2, 3),
    korvane.Slab("y", -1, 1),
]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: repr(s)[:40])
def test_chords_agree_with_sampling_contains_along_each_ray(shape):
    """The exact chord against the share of 20000 points along the ray that
    `contains` puts inside: two independent answers of the same question."""
    rng = np.random.default_rng(7)
    n = 60
    origins = rng.uniform(-9, 9, (n, 3))
    ends = rng.uniform(-9, 9, (n, 3))
    ends[:5] = origins[:5]  # rays of zero length
    v = ends - origins
    length = np.linalg.norm(v, axis=1)
    d = np.divide(v, length[:, None], out=np.zeros_like(v), where=length[:, None] > 0)
    exact = shape.chords(origins, d, length)
    m = 20000
    t = (np.arange(m) + 0.5) / m
    for i in range(n):
        pts = origins[i] + t[:, None] * v[i]
        sampled = shape.contains(pts).mean() * length[i]
        assert exact[i] == pytest.approx(sampled, abs=3 * length[i] / m + 1e-12)
    assert np.all(exact[:5] == 0)


@pytest.mark.parametrize(
    "shape, origin, direction, length, chord",
    [
        (korvane.Sphere((0, 0, 0), 2), (-5, 0, 0), (1, 0, 0), 10, 4.0),
        (korvane.Sphere((0, 0, 0), 2, inner_radius=1), (-5, 0, 0), (1, 0, 0), 10, 2.0),
        (korvane.Sphere((0, 0, 0), 2), (0, 0, 0), (0, 1, 0), 10, 2.0),  # starts inside
        (korvane.Box((0, 0, 0), (1, 1, 1)), (-1, 0.5, 0.5), (1, 0, 0), 1.5, 0.5),  # ends inside
        (korvane.Box((0, 0, 0), (1, 1, 1)), (0, 0, 0), np.ones(3) / math.sqrt(3), 5, math.sqrt(3)),
        (korvane.Cylinder((0, 0, 0), (0, 0, 10), 2), (-5, 0, 3), (1, 0, 0), 10, 4.0),
        (korvane.Cylinder((0, 0, 0), (0, 0, 10), 2), (0.5, 0, -3), (0, 0, 1), 20, 10.0),  # along the axis
        (korvane.Cylinder((0, 0, 0), (0, 0, 10), 2, inner_radius=1), (0.5, 0, -3), (0, 0, 1), 20, 0.0),
        (korvane.Cylinder((0, 0, 0), (10, 0, 0), 2, inner_radius=1), (5, -5, 0), (0, 1, 0), 10, 2.0),
        (korvane.Slab("z", 1, 3), (0, 0, 0), (0, 0.6, 0.8), 10, 2 / 0.8),  # secant
        (korvane.Slab("z", 1, 3), (0, 0, 0), (1, 0, 0), 10, 0.0),  # parallel, outside
    ],
)
def test_chords_of_known_rays(shape, origin, direction, length, chord):
    got = shape.chords(np.array([origin], float), np.array([direction], float), np.array([length], float))
    assert got[0] == pytest.approx(chord, rel=1e-12, abs=1e-12)


# ---------------------------------------------------------------- overlaps


def test_the_body_added_last_fills_the_overlap():
    a = korvane.Box((0, -1, -1), (4, 1, 1))
    b = korvane.Box((2, -1, -1), (6, 1, 1))
    o = np.array([[-1.0, 0, 0]])
    d = np.array([[1.0, 0, 0]])
    tr = trace([a, b], o, d, np.array([10.0]))
    assert tr.chords[0].tolist() == pytest.approx([2.0, 4.0, 4.0])  # a, b, filler
    tr = trace([b, a], o, d, np.array([10.0]))
    assert tr.chords[0].tolist() == pytest.approx([2.0, 4.0, 4.0])  # b (first) keeps only 4..6
    # A body inside another: the inner one, added last, is cut out of the outer one.
    tr = trace([korvane.Sphere((0, 0, 0), 5), korvane.Sphere((0, 0, 0), 2)], np.array([[-10.0, 0, 0]]), d,
               np.array([20.0]))
    assert tr.chords[0].tolist() == pytest.approx([6.0, 4.0, 10.0])


@pytest.mark.parametrize("buildup", ["gp-layered", "gp", None])
@pytest.mark.parametrize("order", ["lead first", "water first"])
def test_overlap_rule_in_doses_matches_the_equivalent_stack(order, buildup):
    m = korvane.Model()
    lead_box = korvane.Box((10, -50, -50), (20, 50, 50))
    water_box = korvane.Box((15, -50, -50), (40, 50, 50))
    if order == "lead first":
        m.add_shield(lead_box, LEAD)
        m.add_shield(water_box, WATER)
        stack = [kc.Layer(10), kc.Layer(5, LEAD), kc.Layer(25, WATER)]
    else:
        m.add_shield(water_box, WATER)
        m.add_shield(lead_box, LEAD)
        stack = [kc.Layer(10), kc.Layer(10, LEAD), kc.Layer(20, WATER)]
    m.add_source((0, 0, 0), CO60)
    got = m.dose((100, 0, 0), buildup=buildup).dose
    want = korvane.photon_dose(stack, CO60, distance_cm=100, buildup=buildup).dose
    assert got == pytest.approx(want, rel=1e-12)


# ------------------------------------------------------- point source = stack


@pytest.mark.parametrize("buildup, response, filler", [
    ("gp-layered", "effective", None),
    ("gp-layered", "H*(10)", "air"),
    ("gp", "air kerma", "air"),
    ("gp", "effective", None),
    (None, "effective", None),
    (None, "exposure", "air"),
])
def test_point_source_through_bodies_is_photon_dose_of_the_stack(buildup, response, filler):
    air = korvane.material("air")
    m = korvane.Model(filler=filler)
    m.add_shield(korvane.Sphere((0, 0, 0), 3), WATER)
    m.add_shield(korvane.Slab("x", 20, 23), IRON)
    m.add_shield(korvane.Cylinder((40, 0, -100), (40, 0, 100), 5), LEAD)  # crossed through its axis
    m.add_source((0, 0, 0), CO60, strength=3.7e10)
    d = m.dose((120, 0, 0), buildup=buildup, response=response)
    gap = (lambda t: kc.Layer(t, air)) if filler else kc.Layer
    stack = [kc.Layer(3, WATER), gap(17), kc.Layer(3, IRON), gap(12), kc.Layer(10, LEAD), gap(75)]
    pd = korvane.photon_dose(stack, CO60, buildup=buildup, response=response, strength=3.7e10)
    assert d.dose == pytest.approx(pd.dose, rel=1e-12)
    assert d.uncollided_dose == pytest.approx(pd.uncollided_dose, rel=1e-12)
    for line, pline in zip(d.sources[0].lines, pd.lines):
        assert line.dose == pytest.approx(pline.dose, rel=1e-12)
    assert d.rel_error == 0.0 and d.response == pd.response and d.unit == {"air kerma": "Gy", "exposure": "R"}.get(response, "Sv")


# --------------------------------------------------------- extended sources


@pytest.mark.parametrize("h", [50.0, 0.2])  # far, and close to the line (a sharp peak to refine)
def test_line_source_without_shield(h):
    """phi = S_L / (4 pi h) * 2 atan(a / h) on the perpendicular through the
    middle of a line of half-length a."""
    a = 100.0
    m = korvane.Model()
    m.add_source(korvane.Segment((0, -a, 0), (0, a, 0)), MEV, strength=2 * a)  # S_L = 1 /cm/s
    d = m.dose((h, 0, 0), buildup=None)
    want = coef(1e6) / (4 * math.pi * h) * 2 * math.atan(a / h)
    assert d.dose == pytest.approx(want, rel=1e-6)
    assert d.rel_error < 1e-3


@pytest.mark.parametrize("offset", [0.0, 40.0])  # through the middle, and off to one side
def test_line_source_behind_a_slab_is_the_sievert_integral(offset):
    a, h, t = 100.0, 60.0, 5.0
    m = korvane.Model()
    m.add_shield(korvane.Slab("x", 30, 30 + t), IRON)
    m.add_source(korvane.Segment((0, -a, 0), (0, a, 0)), MEV, strength=2 * a)
    d = m.dose((h, offset, 0), buildup=None, rtol=1e-6)
    b = mu(IRON, 1e6) * t
    theta1, theta2 = math.atan((-a - offset) / h), math.atan((a - offset) / h)
    want = coef(1e6) / (4 * math.pi * h) * sievert(theta1, theta2, b)
    assert d.dose == pytest.approx(want, rel=1e-6)


def test_disk_source_on_its_axis():
    r, h = 30.0, 20.0
    m = korvane.Model()
    m.add_source(korvane.Disk((1, 2, 3), (0, 0, 1), r), MEV, strength=math.pi * r * r)  # S_A = 1 /cm2/s
    d = m.dose((1, 2, 3 + h), buildup=None)
    assert d.dose == pytest.approx(coef(1e6) / 4 * math.log(1 + r * r / (h * h)), rel=1e-6)


def test_rectangle_source_on_the_normal_through_a_corner():
    """A square a x a seen from height h over a corner:
    phi = S_A / (4 pi) * atan(a^2 / (h sqrt(2 a^2 + h^2)))  (solid-angle form)."""
    a, h = 10.0, 7.0
    m = korvane.Model()
    m.add_source(korvane.Rectangle((0, 0, 0), (a, 0, 0), (0, a, 0)), MEV, strength=a * a)
    d = m.dose((0, 0, h), buildup=None)
    want = coef(1e6) / (4 * math.pi) * math.atan(a * a / (h * math.sqrt(2 * a * a + h * h)))
    assert d.dose == pytest.approx(want, rel=1e-6)


@pytest.mark.parametrize("inner", [0.0, 10.0])
def test_uniform_sphere_without_self_absorption(inner):
    """The shell theorem for 1/r^2: a shell of radius s at distance D gives
    S/(4 pi) * ln((D + s)/(D - s)) / (2 s D), more than a point source would
    (the mean of 1/r^2 over a sphere exceeds 1/D^2; 1/r would be equal)."""
    a, dist = 20.0, 50.0

    def shell_integral(s):  # integral of s * ln((D+s)/(D-s)) ds from 0
        return (s * s - dist * dist) / 2 * math.log((dist + s) / (dist - s)) + dist * s

    m = korvane.Model()
    m.add_source(korvane.Sphere((0, 0, 0), a, inner_radius=inner), MEV)
    d = m.dose((0, dist, 0), buildup=None)
    volume = (a**3 - inner**3) / 3
    want = coef(1e6) / (4 * math.pi) / (2 * dist * volume) * (shell_integral(a) - shell_integral(inner))
    assert d.dose == pytest.approx(want, rel=1e-5)
    assert d.dose > coef(1e6) / (4 * math.pi * dist**2)


@pytest.mark.parametrize("angle_deg", [0.0, 30.0, 60.0])
def test_point_source_through_an_oblique_slab_follows_the_secant_law(angle_deg):
    th = math.radians(angle_deg)
    t, dist = 4.0, 100.0
    m = korvane.Model()
    m.add_shield(korvane.Slab((math.cos(th), math.sin(th), 0), 40, 40 + t), IRON)
    m.add_source((0, 0, 0), MEV)
    d = m.dose((dist, 0, 0), buildup=None)
    want = coef(1e6) * math.exp(-mu(IRON, 1e6) * t / math.cos(th)) / (4 * math.pi * dist**2)
    assert d.dose == pytest.approx(want, rel=1e-12)


def test_volume_source_with_self_absorption_converges_to_rtol():
    m = korvane.Model()
    m.add_source(korvane.Box((-20, -20, -20), (20, 20, 20)), CO60, material=WATER)
    m.add_shield(korvane.Slab("x", 25, 30), IRON)
    fine = m.dose((80, 5, 0), rtol=1e-7)
    for rtol in (1e-2, 1e-3):
        d = m.dose((80, 5, 0), rtol=rtol)
        assert abs(d.dose / fine.dose - 1) < rtol
        assert d.rel_error <= rtol
    # Self-absorption lowers the dose below that of the same source in vacuum.
    bare = korvane.Model()
    bare.add_source(korvane.Box((-20, -20, -20), (20, 20, 20)), CO60)
    bare.add_shield(korvane.Slab("x", 25, 30), IRON)
    assert bare.dose((80, 5, 0)).dose > 1.5 * fine.dose


# ---------------------------------------------------------------- results


def test_results_carry_parts_and_round_trip(capsys):
    m = korvane.Model(filler=korvane.material("air"))
    m.add_shield(korvane.Slab("z", 10, 15), "ordinary concrete")
    m.add_source(korvane.Segment((-5, 0, 0), (5, 0, 0)), korvane.nuclide_source("Cs-137", activity_ci=1))
    m.add_source((0, 3, 0), CO60, strength=1e9)
    d = m.dose((0, 0, 50), response="effective")
    assert d.dose == pytest.approx(sum(s.dose for s in d.sources), rel=1e-14)
    assert [s.name for s in d.sources] == ["source 0", "source 1"]
    assert d.sources[1].dose == pytest.approx(sum(ln.dose for ln in d.sources[1].lines), rel=1e-14)
    assert d.buildup == "gp-layered" and d.dose > d.uncollided_dose
    again = json.loads(json.dumps(d.to_dict()))
    assert again["dose"] == d.dose and len(again["sources"]) == 2
    clone = pickle.loads(pickle.dumps(m))
    assert clone.dose((0, 0, 50)).dose == d.dose
    assert "ordinary concrete" in repr(m) and "Segment" in repr(m)
    grid = m.doses([[[0, 0, 50], [0, 0, 60]], [[10, 0, 50], [0, 10, 50]]], progress=False)
    assert grid.shape == (2, 2) and grid[0, 0] == d.dose
    assert capsys.readouterr().err == ""
    m.doses([[0, 0, 50], [0, 0, 60]], progress=True)  # tqdm when installed, a line on stderr otherwise
    assert "doses" in capsys.readouterr().err


# ------------------------------------------------------------ input errors


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: korvane.Sphere((0, 0, 0), 0), "positive"),
        (lambda: korvane.Sphere((0, 0, 0), -1), "positive"),
        (lambda: korvane.Sphere((0, 0, math.nan), 1), "finite"),
        (lambda: korvane.Sphere((0, 0, 0), 2, inner_radius=2), "below the radius"),
        (lambda: korvane.Sphere((0, 0), 1), "3 numbers"),
        (lambda: korvane.Box((0, 0, 0), (1, 0, 1)), "zero or negative size"),
        (lambda: korvane.Box((0, 0, 0), (1, math.inf, 1)), "finite"),
        (lambda: korvane.Cylinder((0, 0, 0), (0, 0, 0), 1), "zero height"),
        (lambda: korvane.Cylinder((0, 0, 0), (0, 0, 1), 1, inner_radius=-0.5), ">= 0"),
        (lambda: korvane.Cylinder((0, 0, 0), (0, 0, 1), 1, inner_radius=3), "below the radius"),
        (lambda: korvane.Slab("w", 0, 1), "'x', 'y', 'z'"),
        (lambda: korvane.Slab("x", 1, 1), "zero or negative thickness"),
        (lambda: korvane.Slab((0, 0, 0), 0, 1), "non-zero"),
        (lambda: korvane.Segment((1, 2, 3), (1, 2, 3)), "zero length"),
        (lambda: korvane.Disk((0, 0, 0), (0, 0, 1), 0), "positive"),
        (lambda: korvane.Rectangle((0, 0, 0), (1, 0, 0), (2, 0, 0)), "span no area"),
    ],
)
def test_impossible_shapes_raise_clear_errors(make, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        make()


def _model_with(**kw):
    m = korvane.Model()
    m.add_source(korvane.Box((0, 0, 0), (10, 10, 10)), MEV, material=WATER)
    return m


@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda m: m.dose((5, 5, 5)), ValueError, "inside the volume source"),
        (lambda m: m.dose((10, 5, 5)), ValueError, "inside the volume source"),  # on its surface
        (lambda m: m.dose((50, math.nan, 0)), ValueError, "finite"),
        (lambda m: m.dose((50, 0, 0), rtol=0), ValueError, "rtol"),
        (lambda m: m.dose((50, 0, 0), buildup="taylor"), ValueError, "buildup must be one of"),
        (lambda m: m.doses([1, 2]), ValueError, "shape"),
        (lambda m: m.add_shield(korvane.Segment((0, 0, 0), (1, 0, 0)), IRON), ValueError, "Sphere, Box"),
        (lambda m: m.add_source(korvane.Slab("x", 0, 1), MEV), ValueError, "unbounded"),
        (lambda m: m.add_source(korvane.Disk((0, 0, 0), "z", 1), MEV, material=WATER), ValueError,
         "volume sources"),
        (lambda m: m.add_source((0, 0, 0), kc.Source("neutron", 1e6)), ValueError, "photons"),
        (lambda m: m.add_source((0, 0, 0), MEV, strength=-1), ValueError, "positive"),
        (lambda m: m.add_source((0, 0, 0), "Co-60"), TypeError, "korvane_core.Source"),
    ],
)
def test_impossible_model_input_raises(action, error, message):
    with pytest.raises(error, match=message):
        action(_model_with())


@pytest.mark.parametrize(
    "where, detector",
    [((1, 2, 3), (1, 2, 3)), (korvane.Segment((0, 0, 0), (10, 0, 0)), (4, 0, 0)),
     (korvane.Disk((0, 0, 0), "z", 5), (3, 0, 0)), (korvane.Rectangle((0, 0, 0), (2, 0, 0), (0, 2, 0)), (1, 1, 0))],
)
def test_detector_on_a_source_is_refused(where, detector):
    m = korvane.Model()
    m.add_source(where, MEV)
    with pytest.raises(ValueError, match="detector"):
        m.dose(detector)


def test_gp_range_policy_follows_photon_dose():
    """A line below the G-P energies that matters is refused; rays beyond
    40 mfp that carry dose are warned about, as photon_dose does for a stack."""
    soft = korvane.Model()
    soft.add_shield(korvane.Slab("x", 1, 1.1), WATER)
    soft.add_source((0, 0, 0), kc.Source("photon", [(1.2e4, 1.0), (1e6, 1.0)]))
    with pytest.raises(korvane.BuildupRangeError, match="outside the G-P range"):
        soft.dose((10, 0, 0))
    assert soft.dose((10, 0, 0), buildup=None).dose > 0
    deep = korvane.Model()
    deep.add_shield(korvane.Slab("x", 1, 101), IRON)  # about 47 mfp at 1 MeV
    deep.add_source((0, 0, 0), MEV)
    with pytest.warns(korvane.BuildupRangeWarning, match="40 mfp"):
        d = deep.dose((110, 0, 0))
    with pytest.warns(korvane.BuildupRangeWarning):
        pd = korvane.photon_dose([kc.Layer(1), kc.Layer(100, IRON)], MEV, distance_cm=110)
    assert d.dose == pytest.approx(pd.dose, rel=1e-12)


def test_plot_draws_bodies_sources_and_a_dose_map(tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    m = korvane.Model()
    m.add_source(korvane.Cylinder((0, 0, -10), (0, 0, 10), 10), MEV, material=WATER)
    m.add_source(korvane.Segment((-5, 30, 0), (5, 30, 0)), MEV)
    m.add_shield(korvane.Slab("x", 20, 25), IRON)
    m.add_shield(korvane.Sphere((40, 0, 0), 5, inner_radius=3), LEAD)
    ax = m.plot(axis="z", detectors=[(60, 0, 0)], dose_map=True, map_points=4, dose_kwargs={"buildup": None})
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert any("Fe" in t for t in labels) and any("Pb" in t for t in labels) and "source" in labels
    ax.figure.savefig(tmp_path / "cut.png")
    plt.close(ax.figure)
    with pytest.raises(ValueError, match="axis"):
        m.plot(axis="w")


def test_line_source_partly_shadowed_by_a_box():
    """A shadow edge inside the source: a box shield covers the rays of part of
    the line only. Reference: a 200,000-point midpoint rule over the line with
    the chord written out for this layout (the ray from (0, y0, 0) to (h, 0, 0)
    is at y = y0 (1 - x/h), inside the box while y >= y_min)."""
    a, h, y_min, x0, x1 = 100.0, 60.0, 13.7, 20.0, 25.0
    m = korvane.Model()
    m.add_shield(korvane.Box((x0, y_min, -50), (x1, 200, 50)), IRON)
    m.add_source(korvane.Segment((0, -a, 0), (0, a, 0)), MEV, strength=2 * a)
    d = m.dose((h, 0, 0), buildup=None, rtol=1e-6)
    n = 200_000
    y0 = -a + (np.arange(n) + 0.5) * (2 * a / n)
    with np.errstate(divide="ignore"):
        x_end = np.where(y0 > 0, h * (1 - y_min / y0), -np.inf)
    dx = np.clip(np.minimum(x_end, x1) - x0, 0.0, None)
    r2 = h * h + y0 * y0
    chord = dx * np.sqrt(r2) / h
    want = coef(1e6) / (4 * math.pi) * np.sum(np.exp(-mu(IRON, 1e6) * chord) / r2) * (2 * a / n)
    assert d.dose == pytest.approx(want, rel=1e-6)
