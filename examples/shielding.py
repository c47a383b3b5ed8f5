"""Three everyday shielding problems with korvane_core (and korvane for the
photon build-up).

1. A 1 GBq Cs-137 point source (662 keV photons) behind 5 cm of lead.
2. A 1 Ci Co-60 point source (1.17 and 1.33 MeV photons, one of each per
   decay) behind 60 cm of ordinary concrete, uncollided and with the G-P
   build-up of ANSI/ANS-6.4.3 (korvane.photon_dose).
3. A D-T neutron generator (1e10 neutrons/s of 14.1 MeV) behind 30 cm of
   water and 100 cm of concrete, with the dose of the secondary photons the
   neutrons make in the shield.

Where the dose is: korvane_core puts the source at the centre of concentric
spherical layers and gives flux and dose at the outer surface of the last
layer, per source particle. A detector further out is reached by ending the
stack with a void layer (`Layer(thickness)`, no material) up to the
detector's distance from the source; here every detector is 2 m from the
source. `.scale(strength)` with a strength in particles per second turns the
dose into Sv/s; times 3.6e9 that is µSv/h.

The script ends by plotting the dose rate at the detector against the shield
thickness into plots/dose_vs_thickness.png (git-ignored), if matplotlib is
installed (`pip install ".[examples]"`).

Run: python examples/shielding.py
"""
from pathlib import Path

import korvane
import korvane_core as kc

DETECTOR_CM = 200.0              # distance from the source to the detector
SV_PER_S_TO_USV_PER_H = 3.6e9    # 1e6 µSv/Sv * 3600 s/h
GEOMETRY = "AP"                  # ICRP-116 irradiation geometry of the dose coefficients

# Materials: a composition by mass (element symbols, nuclides or formulas) and
# a density in g/cm3. "ordinary concrete" is the PNNL compendium's "Concrete,
# Ordinary (NBS 04)", 2.35 g/cm3: the ordinary concrete of ANSI/ANS-6.4.3, so
# its G-P build-up factors are the standard's own (the same material as the
# alias in korvane.material and in the README).
MATERIALS = {
    "lead": kc.Material({"Pb": 1.0}, 11.35),
    "water": kc.Material({"H2O": 1.0}, 1.0),
    "concrete": korvane.material("ordinary concrete"),
}


def stack(shield, detector_cm=DETECTOR_CM):
    """Layers for [(material name, thickness cm), ...] plus the void out to the detector."""
    layers = [kc.Layer(t, MATERIALS[name]) for name, t in shield]
    gap = detector_cm - sum(t for _, t in shield)
    if gap < 0:
        raise ValueError(f"the detector at {detector_cm} cm is inside the shield")
    if gap > 0:
        layers.append(kc.Layer(gap))
    return layers


def describe(shield, detector_cm=DETECTOR_CM):
    parts = [f"{t:g} cm {name} ({MATERIALS[name].density:g} g/cm³)" for name, t in shield]
    gap = detector_cm - sum(t for _, t in shield)
    return " + ".join(parts) + (f", then {gap:g} cm of void (Layer({gap:g})) to the detector" if gap > 0 else "")


def report(title, shield, source, strength, unit, activity):
    """Transmission, flux and dose per source particle, and the dose rate at the detector."""
    layers = stack(shield)
    t = kc.calculate_transmission(layers, source)
    r = kc.calculate_dose(layers, source, GEOMETRY)
    at_detector = r.scale(strength)
    print(f"\n{title}")
    print(f"  shield:   {describe(shield)}")
    print(f"  detector: {r.total_distance_cm:g} cm from the source, {GEOMETRY} geometry, uncollided "
          "(no build-up)")
    print(f"  strength: {strength:.4g} {unit} ({activity})")
    print(f"  optical thickness {r.optical_thickness:.3f}, transmission exp(-tau) {t:.4e}")
    print(f"  per source particle: flux {r.flux:.4e} /cm², dose {r.dose:.4e} Sv")
    print(f"  at the detector: flux {at_detector.flux:.4e} /cm²/s, "
          f"dose rate {at_detector.dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h for {activity}")
    return r


print(f"Dose rates at a detector {DETECTOR_CM:g} cm from a point source. korvane_core gives the dose at\n"
      "the outer surface of the last layer, so each shield is followed by a void layer out to the detector.")

# 1. Cs-137: 0.851 photons of 662 keV per decay.
cs137 = kc.Source("photon", 662e3)
cs_shield = [("lead", 5.0)]
report("1. Cs-137 behind lead", cs_shield, cs137, 0.851 * 1e9, "photons/s", "1 GBq of Cs-137")

# 2. Co-60: two photons per decay, given as a spectrum of (energy eV, weight);
#    the strength counts both photons.
co60 = kc.Source("photon", [(1.173e6, 1.0), (1.332e6, 1.0)])
co_shield = [("concrete", 60.0)]
report("2. Co-60 behind concrete", co_shield, co60, 2 * 3.7e10, "photons/s", "1 Ci = 37 GBq of Co-60")

# Photons scattered in the shield add to the uncollided dose: the G-P exposure
# build-up factors of ANSI/ANS-6.4.3 account for them, line by line, with the
# standard's attenuation (coherent scattering left out).
r_b = korvane.photon_dose(stack(co_shield), co60, geometry=GEOMETRY, strength=2 * 3.7e10)
print(f"  with G-P build-up ({r_b.buildup_medium}): B = {r_b.buildup_factor:.2f}, "
      f"dose rate {r_b.dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h for 1 Ci of Co-60")
h10 = korvane.photon_dose(stack(co_shield), co60, response="H*(10)", strength=2 * 3.7e10)
print(f"  ambient dose equivalent H*(10) with G-P build-up: {h10.dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h")

# 3. D-T neutrons: removal attenuation plus secondary photons (capture gammas).
dt = kc.Source("neutron", 14.1e6)
dt_shield = [("water", 30.0), ("concrete", 100.0)]
report("3. D-T neutrons behind water and concrete", dt_shield, dt, 1e10, "neutrons/s",
       "a 1e10 n/s generator")
sg = kc.calculate_secondary_photon_dose(stack(dt_shield), dt, GEOMETRY).scale(1e10)
print(f"  with the photons the neutrons make in the shield, at the detector: "
      f"neutrons {sg.neutron_dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h, secondary photons "
      f"{sg.secondary_photon_dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h, total "
      f"{sg.total_dose * SV_PER_S_TO_USV_PER_H:.4g} µSv/h")

# Dose rate at the detector against shield thickness: only the attenuation
# changes along each curve, the detector stays 2 m from the source.
curves = {
    "1 GBq Cs-137, lead": (cs137, 0.851e9, "lead", [0.5 * i for i in range(1, 21)]),
    "1 Ci Co-60, concrete": (co60, 2 * 3.7e10, "concrete", [5.0 * i for i in range(1, 31)]),
    "1e10 n/s D-T, concrete": (dt, 1e10, "concrete", [5.0 * i for i in range(1, 31)]),
}
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("\n(matplotlib not installed: no plot; pip install \".[examples]\")")
else:
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.2))
    for label, (source, strength, name, thicknesses) in curves.items():
        rates = [kc.calculate_dose(stack([(name, x)]), source, GEOMETRY).dose * strength * SV_PER_S_TO_USV_PER_H
                 for x in thicknesses]
        ax = axes[0] if name == "lead" else axes[1]
        ax.semilogy(thicknesses, rates, label=label)
    for ax, name in zip(axes, ("lead", "concrete")):
        ax.set_xlabel(f"{name} thickness (cm)")
        ax.set_ylabel(f"uncollided {GEOMETRY} dose rate (µSv/h)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    fig.suptitle(f"Point source at the centre of a spherical shield; detector {DETECTOR_CM:g} cm from the source")
    fig.tight_layout()
    out = Path("plots") / "dose_vs_thickness.png"
    out.parent.mkdir(exist_ok=True)
    fig.savefig(out, dpi=120)
    print(f"\nplot written to {out}")
