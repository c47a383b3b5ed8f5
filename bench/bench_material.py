"""Cost of Material.nuclide_mass_fractions() for ordinary concrete (ten elements).

Run with pytest-benchmark from the repository root:
    python -m pytest bench/bench_material.py --benchmark-only
or without it, as a plain script (timeit):
    python bench/bench_material.py
"""

import timeit

from korvane_core import Material

# NBS 03 ordinary concrete, mass fractions.
CONCRETE = {
    "H": 0.008485, "C": 0.050064, "O": 0.473483, "Mg": 0.024183, "Al": 0.036063,
    "Si": 0.1451, "S": 0.00297, "K": 0.001697, "Ca": 0.246924, "Fe": 0.011031,
}


def concrete():
    return Material(CONCRETE, 2.3)


def test_nuclide_mass_fractions_concrete(benchmark):
    m = concrete()
    result = benchmark(m.nuclide_mass_fractions)
    assert abs(sum(result.values()) - 1.0) < 1e-12


def test_construct_concrete(benchmark):
    benchmark(concrete)


def test_volume_mix_concrete_water(benchmark):
    c, w = concrete(), Material({"H2O": 1.0}, 1.0)
    benchmark(Material.volume_mix, c, 0.9, w, 0.1)


if __name__ == "__main__":
    m = concrete()
    w = Material({"H2O": 1.0}, 1.0)
    cases = [
        ("nuclide_mass_fractions (concrete)", m.nuclide_mass_fractions, 1000),
        ("Material(concrete)", concrete, 500),
        ("Material.volume_mix(concrete, water)", lambda: Material.volume_mix(m, 0.9, w, 0.1), 500),
    ]
    # Many short runs, best kept: the least disturbed by other load.
    for name, fn, n in cases:
        best = min(timeit.repeat(fn, number=n, repeat=101)) / n
        print(f"{name:40s} {best * 1e9:8.0f} ns/call")
