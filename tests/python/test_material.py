import inspect
import math

import pytest

from korvane_core import Material

BAD_COMPOSITION = "invalid composition: fractions must be > 0"


def assert_same_fractions(a, b, rel=1e-12):
    assert a.keys() == b.keys()
    for k in a:
        assert a[k] == pytest.approx(b[k], rel=rel, abs=1e-300), k


def fractions(composition, fraction="mass"):
    return Material(composition, 1.0, fraction).nuclide_mass_fractions()


# ------------------------------------------------------------ construction


def test_stored_values_and_defaults():
    m = Material({"Fe": 1, "C": 0.02}, 8)  # ints are accepted as floats
    assert (m.density, m.fraction, m.composition) == (8.0, "mass", {"Fe": 1.0, "C": 0.02})
    assert type(m.density) is float and type(m.composition["Fe"]) is float
    assert Material({"Fe": 1.0}, 7.874, "atom").fraction == "atom"
    assert Material(composition={"Fe": 1.0}, fraction="atom", density=7.874).fraction == "atom"

    class Comp(dict):
        pass

    assert Material(Comp(H=2, O=1), 1.0).composition == {"H": 2.0, "O": 1.0}

    for attr in ("density", "composition", "fraction"):
        with pytest.raises(AttributeError):
            setattr(m, attr, 1)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (([("Fe", 1.0)], 1.0), {}, TypeError, "argument 'composition': 'list' object cannot be converted to 'PyDict'"),
        (({"Fe": 1.0}, "x"), {}, TypeError, "argument 'density': must be real number, not str"),
        (({"Fe": 1.0}, 1.0, 1), {}, TypeError, "argument 'fraction': 'int' object cannot be converted to 'PyString'"),
        # Keys and values raise the interpreter's own conversion errors, unwrapped.
        (({1: 1.0}, 1.0), {}, TypeError, "'int' object cannot be converted to 'PyString'"),
        (({"Fe": "1"}, 1.0), {}, TypeError, "must be real number, not str"),
        (({"Fe": 1.0},), {}, TypeError, "Material.__new__() missing 1 required positional argument: 'density'"),
        (({"Fe": 1.0}, 1.0), {"x": 1}, TypeError, "Material.__new__() got an unexpected keyword argument 'x'"),
        (({"Fe": 1.0}, 1.0), {"density": 2.0}, TypeError, "Material.__new__() got multiple values for argument 'density'"),
        (({"Fe": 1.0}, 1.0, "mass", 4), {}, TypeError, "Material.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        # Conversions run in parameter order, before any value is checked.
        (([], "x", 0.0), {}, TypeError, "argument 'composition': 'list' object cannot be converted to 'PyDict'"),
        (({"Fe": "x"}, 0.0), {}, TypeError, "must be real number, not str"),
        # The density is checked before the composition.
        (({}, 0.0), {}, ValueError, "invalid density: 0 g/cm³ (must be > 0)"),
        (({"Fe": 1.0}, -2.5), {}, ValueError, "invalid density: -2.5 g/cm³ (must be > 0)"),
        (({}, 1.0), {}, ValueError, BAD_COMPOSITION),
        (({"Fe": 1.0, "O": 0.0}, 1.0), {}, ValueError, BAD_COMPOSITION),
        (({"Fe": -1}, 1.0), {}, ValueError, BAD_COMPOSITION),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Material(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is exc


# -------------------------------------------- errors found when expanding keys


@pytest.mark.parametrize(
    "composition, fraction, message",
    [
        ({"Fe": 1.0}, "Mass", BAD_COMPOSITION),
        ({"Fe": 1.0}, "volume", BAD_COMPOSITION),
        ({"Xx": 1.0}, "mass", "unknown element: Xx"),
        ({"Fe": 1.0, "Tc": 1.0}, "atom", "unknown element: Tc"),
        ({"Ca(OH)2": 1.0}, "mass", "failed to parse chemical formula: unexpected character '(' at position 2 in 'Ca(OH)2'"),
        ({"Hé": 1.0}, "mass", "failed to parse chemical formula: unexpected character 'é' at position 1 in 'Hé'"),
        ({"": 1.0}, "mass", "failed to parse chemical formula: empty formula: ''"),
        ({"H2.5.O": 1.0}, "mass", "failed to parse chemical formula: invalid number '2.5.' in 'H2.5.O'"),
    ],
)
def test_key_errors_appear_only_with_mass_fractions(composition, fraction, message):
    m = Material(composition, 1.0, fraction)  # constructs without complaint
    with pytest.raises(ValueError) as info:
        m.nuclide_mass_fractions()
    assert str(info.value) == message


# --------------------------------------------------------- mass fractions


def test_element_and_normalisation():
    fe = fractions({"Fe": 0.7})
    assert list(fe) == ["Fe54", "Fe56", "Fe57", "Fe58"]
    assert_same_fractions(fe, fractions({"Fe": 1.0}))
    assert math.fsum(fe.values()) == pytest.approx(1.0, rel=1e-15)

    mixed = fractions({"H2O": 3.0, "Fe": 5.0, "Pb208": 0.25}, "atom")
    assert math.fsum(mixed.values()) == pytest.approx(1.0, rel=1e-15)


def test_equivalent_compositions():
    water = fractions({"H2O": 1.0})
    assert_same_fractions(water, fractions({"H2O": 1.0}, "atom"))
    assert_same_fractions(water, fractions({"H": 2.0, "O": 1.0}, "atom"))
    # H carries 2 x 1.00794 / 18.0153 of the mass of water.
    h = water["H1"] + water["H2"]
    assert h == pytest.approx(0.111898, rel=1e-4)
    assert_same_fractions(fractions({"C2H6O": 1.0}), fractions({"CH3CH2OH": 1.0}))
    # A nuclide name is never read as a formula: U235 is one nuclide.
    assert fractions({"U235": 1.0}) == {"U235": 1.0}


def test_same_nuclide_from_two_keys_is_merged():
    f = fractions({"Fe": 0.5, "Fe56": 0.5})
    assert list(f) == ["Fe54", "Fe56", "Fe57", "Fe58"]
    assert f["Fe56"] == pytest.approx(0.5 + 0.5 * fractions({"Fe": 1.0})["Fe56"], rel=1e-14)


# ------------------------------------------------------------------ mixing


@pytest.fixture
def light_and_heavy():
    return Material({"C12": 1.0}, 1.0), Material({"O16": 1.0}, 3.0)


def test_volume_and_mass_mix(light_and_heavy):
    a, b = light_and_heavy
    v = Material.volume_mix(a, 1, b, 1)
    assert v.density == pytest.approx(2.0, rel=1e-15)
    assert v.fraction == "mass"
    assert v.composition == pytest.approx({"C12": 0.25, "O16": 0.75}, rel=1e-15)
    assert v.nuclide_mass_fractions() == pytest.approx({"C12": 0.25, "O16": 0.75}, rel=1e-15)

    m = Material.mass_mix(mat_a=a, frac_a=1, mat_b=b, frac_b=1)
    assert m.density == pytest.approx(1.5, rel=1e-15)
    assert m.composition == pytest.approx({"C12": 0.5, "O16": 0.5}, rel=1e-15)

    # Fractions are normalised; the mixers work the same through an instance.
    for mix in (Material.volume_mix, Material.mass_mix):
        r1 = mix(a, 30, b, 70)
        r2 = a.__getattribute__(mix.__name__)(a, 0.3, b, 0.7)
        assert repr(r1) == repr(r2)

    # Mixing expands element keys into nuclides.
    steel_water = Material.volume_mix(Material({"Fe": 1.0}, 7.874), 0.5, Material({"H2O": 1.0}, 1.0), 0.5)
    assert set(steel_water.composition) == {"Fe54", "Fe56", "Fe57", "Fe58", "H1", "H2", "O16", "O17", "O18"}


def test_zero_share_keeps_nuclides_at_zero(light_and_heavy):
    a, b = light_and_heavy
    z = Material.volume_mix(a, 0, b, 1)
    assert z.density == 3.0
    assert z.composition == {"C12": 0.0, "O16": 1.0}
    with pytest.raises(ValueError, match="^invalid composition: fractions must be > 0$"):
        z.nuclide_mass_fractions()
    with pytest.raises(ValueError, match="^invalid composition: fractions must be > 0$"):
        Material.mass_mix(z, 1, b, 1)


@pytest.mark.parametrize(
    "frac_a, frac_b",
    [
        (-0.1, 1.0),
        (0.0, 0.0),
        (1.0, -1.0),
        # A sum that is not a finite number leaves no shares to normalise by
        # (it used to give density 0 and NaN fractions in volume_mix).
        (1e308, 1e308),
        (math.inf, 1.0),
        (math.nan, 1.0),
        (1.0, math.nan),
    ],
)
def test_bad_mixing_fractions(light_and_heavy, frac_a, frac_b):
    a, b = light_and_heavy
    for mix in (Material.volume_mix, Material.mass_mix):
        with pytest.raises(ValueError) as info:
            mix(a, frac_a, b, frac_b)
        assert str(info.value) == BAD_COMPOSITION


@pytest.mark.parametrize("density, fraction, message", [
    (math.nan, 1.0, "invalid density: NaN g/cm\u00b3 (must be > 0)"),
    (math.inf, 1.0, "invalid density: inf g/cm\u00b3 (must be > 0)"),
    (1.0, math.nan, BAD_COMPOSITION),
    (1.0, math.inf, BAD_COMPOSITION),
    (1.0, -math.inf, BAD_COMPOSITION),
])
def test_numbers_that_are_not_numbers_are_refused(density, fraction, message):
    """A NaN or infinite density or fraction made every dose NaN (and the
    solvers read a NaN dose as "below the target")."""
    for make in (lambda: Material({"Fe": 1.0, "Cr": fraction}, density),
                 lambda: Material._restore([("Fe", 1.0), ("Cr", fraction)], density, "mass")):
        with pytest.raises(ValueError) as info:
            make()
        assert str(info.value) == message


def test_mix_without_a_finite_positive_density_is_refused():
    """An infinite density, or one that underflows to 0, leaves the mixers no
    mass shares: the mix is refused instead of carrying NaN fractions into
    every calculation that uses it."""
    c = Material({"C12": 1.0}, 1.0)
    tiny = Material({"O16": 1.0}, 5e-324)
    cases = [
        (Material.volume_mix, (tiny, 1, tiny, 1), "0"),
        (Material.mass_mix, (tiny, 1, c, 0), "0"),
    ]
    for mix, args, shown in cases:
        with pytest.raises(ValueError) as info:
            mix(*args)
        assert str(info.value) == f"invalid density: {shown} g/cm\u00b3 (must be > 0)"
    # Finite inputs at the edges still mix.
    assert Material.volume_mix(Material({"C12": 1.0}, 1e308), 1, Material({"O16": 1.0}, 1e308), 1).density == 1e308


def test_mixing_argument_errors(light_and_heavy):
    a, b = light_and_heavy
    cases = [
        ((1, "x", b, 1), "argument 'mat_a': 'int' object cannot be converted to 'Material'"),
        ((a, "x", 1, 1), "argument 'frac_a': must be real number, not str"),
        ((a, 1, "b", "x"), "argument 'mat_b': 'str' object cannot be converted to 'Material'"),
        ((a, 1, b, None), "argument 'frac_b': must be real number, not NoneType"),
        ((a, 1, b), "Material.volume_mix() missing 1 required positional argument: 'frac_b'"),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as info:
            Material.volume_mix(*args)
        assert str(info.value) == message
    with pytest.raises(ValueError, match="^unknown element: Xx$"):
        Material.mass_mix(a, 1, Material({"Xx": 1}, 1), 1)


# --------------------------------------------------- repr and introspection


@pytest.mark.parametrize(
    "material, text",
    [
        (Material({"H2O": 1.0}, 1.0), "Material(composition=[(\"H2O\", 1.0)], density=1, fraction='mass')"),
        (
            Material({"Fe": 1e-5, "C": 0.25, 'a"b\\': 2}, 7.874, "atom"),
            "Material(composition=[(\"Fe\", 1e-5), (\"C\", 0.25), (\"a\\\"b\\\\\", 2.0)], density=7.874, fraction='atom')",
        ),
        (Material({"Fe": 1.0}, 0.0000001, "Mass"), "Material(composition=[(\"Fe\", 1.0)], density=0.0000001, fraction='Mass')"),
        (
            Material.volume_mix(Material({"C12": 1}, 1), 1, Material({"O16": 1}, 3), 1),
            "Material(composition=[(\"C12\", 0.25), (\"O16\", 0.75)], density=2, fraction='mass')",
        ),
    ],
)
def test_repr(material, text):
    assert repr(material) == text


def test_signatures_and_docstrings():
    assert str(inspect.signature(Material)) == "(composition, density, fraction='mass')"
    assert Material.__text_signature__ == '(composition, density, fraction="mass")'
    assert Material.__doc__.startswith("A material defined by its composition and density")
    assert Material.nuclide_mass_fractions.__text_signature__ == "($self)"
    for name in ("volume_mix", "mass_mix"):
        assert str(inspect.signature(getattr(Material, name))) == "(mat_a, frac_a, mat_b, frac_b)"
    assert Material.density.__doc__ == "Get the density in g/cm³."
    assert Material.composition.__doc__ == "Get the composition as a dict."
    assert Material.fraction.__doc__ == 'Get the fraction type ("mass" or "atom").'
    with pytest.raises(TypeError, match=r"^Material.nuclide_mass_fractions\(\) takes 0 positional arguments but 1 was given$"):
        Material({"Fe": 1}, 1).nuclide_mass_fractions(1)
