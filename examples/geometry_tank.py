"""A tank of contaminated water behind a steel wall and a concrete slab.

The tank (2 m x 2 m x 1.5 m of water) holds 1 TBq of mixed fission products
(Cs-137, Cs-134, Co-60, Ru-106/Rh-106, Ce-144/Pr-144 by activity shares),
each line attenuated in the water itself. Beyond it stand a 2.5 cm steel wall
and a 30 cm concrete slab. The ambient dose equivalent rate H*(10) is asked
at three points: just behind the concrete, 1 m further out, and off to one
side. Writes plots/geometry_tank_model.png (the model) and
plots/geometry_tank_dose.png (a dose map).
"""

from pathlib import Path

import korvane
import korvane_core as kc

MIX = {"Cs-137": 0.40, "Cs-134": 0.15, "Co-60": 0.10, "Ru-106": 0.15, "Ce-144": 0.20}  # shares of 1 TBq
DETECTORS = [(252.0, 0.0, 0.0), (350.0, 0.0, 0.0), (300.0, 150.0, 0.0)]


def fission_product_source(total_bq: float):
    """One photon spectrum of the mixture: lines weighted by photons per second."""
    lines, strength = [], 0.0
    for name, share in MIX.items():
        s = korvane.nuclide_source(name, total_bq * share, min_intensity=1e-3)  # lines of 0.1 % and more
        lines += [(line.energy_ev, line.intensity * s.activity_bq) for line in s.lines]
        strength += s.strength
    return kc.Source("photon", lines), strength


def main():
    source, strength = fission_product_source(1e12)
    model = korvane.Model(filler="air")
    model.add_source(korvane.Box((0, -100, -75), (200, 100, 75)), source, strength=strength,
                     material="water", name="tank")
    model.add_shield(korvane.Slab("x", 200, 202.5), "stainless steel 304", name="steel wall")
    model.add_shield(korvane.Slab("x", 220, 250), "ordinary concrete", name="concrete slab")
    print(model)

    print("\nH*(10) rates (G-P build-up, Broder's layered rule along each ray):")
    for i, point in enumerate(DETECTORS, 1):
        d = model.dose(point, response="H*(10)")
        print(f"  D{i} {point}: {d.dose * 3.6e9:.4g} uSv/h (uncollided {d.uncollided_dose * 3.6e9:.4g}, "
              f"build-up {d.buildup_factor:.3g}, estimated rel. error {d.rel_error:.1e})")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plots")
        return
    out = Path("plots")
    out.mkdir(exist_ok=True)
    ax = model.plot(axis="z", at=0.0, detectors=DETECTORS, extent=(-20, 380, -200, 200),
                    title="water tank, steel wall, concrete slab (cut at z = 0)")
    ax.figure.savefig(out / "geometry_tank_model.png", dpi=110)
    plt.close(ax.figure)
    ax = model.plot(axis="z", at=0.0, detectors=DETECTORS, extent=(-20, 380, -200, 200), dose_map=True,
                    dose_kwargs={"response": "H*(10)", "rtol": 2e-2}, map_points=16,
                    title="H*(10) rate at z = 0")
    ax.figure.savefig(out / "geometry_tank_dose.png", dpi=110)
    plt.close(ax.figure)
    print(f"plots written to {out}/geometry_tank_model.png and geometry_tank_dose.png")


if __name__ == "__main__":
    main()
