"""Three everyday shielding problems with korvane_core.

1. A Cs-137 point source (662 keV photons) behind lead.
2. A Co-60 point source (1.17 and 1.33 MeV photons, one of each per decay)
   behind ordinary concrete.
3. A 14.1 MeV (D-T) neutron source behind water and concrete, with the dose
   of the secondary photons the neutrons make in the shield.

Every result is per source particle until scaled with `.scale(strength)`;
with a strength in particles per second the doses come out in Sv/s.
The script ends by plotting dose against shield thickness (dose_vs_thickness.png).
"""
import korvane_core as kc

# Materials: a composition by mass (element symbols, nuclides or formulas) and
# a density in g/cm3.
lead = kc.Material({"Pb": 1.0}, 11.35)
water = kc.Material({"H2O": 1.0}, 1.0)
concrete = kc.Material(  # ordinary (NIST) concrete, mass fractions
    {"H": 0.0221, "C": 0.0025, "O": 0.5749, "Na": 0.0152, "Mg": 0.0013, "Al": 0.0200,
     "Si": 0.3046, "K": 0.0100, "Ca": 0.0430, "Fe": 0.0064},
    2.3,
)

SV_PER_S_TO_USV_PER_H = 1e6 * 3600.0


def report(title, layers, source, strength, unit):
    """Transmission, flux and AP dose per source particle and for a strength."""
    t = kc.calculate_transmission(layers, source)
    r = kc.calculate_dose(layers, source, "AP")
    scaled = r.scale(strength)
    print(f"\n{title}")
    print(f"  shield: " + " + ".join(
        f"{l.thickness:g} cm {'void' if not l.has_material else 'material'}" for l in layers))
    print(f"  uncollided transmission exp(-tau): {t:.4e}   (tau = {r.optical_thickness:.3f})")
    print(f"  per source particle:  flux {r.flux:.4e} /cm2   dose {r.dose:.4e} Sv")
    print(f"  for {strength:.3g} {unit}:  flux {scaled.flux:.4e} /cm2/s   "
          f"dose {scaled.dose * SV_PER_S_TO_USV_PER_H:.4g} uSv/h (AP, uncollided)")
    return r


# 1. Cs-137: 0.851 photons of 662 keV per decay; a 1 GBq source.
cs137 = kc.Source("photon", 662e3)
report("Cs-137, 1 GBq, behind 5 cm of lead", [kc.Layer(5.0, lead)], cs137, 0.851 * 1e9, "photons/s")

# 2. Co-60: two photons per decay, given as a spectrum of (energy eV, weight).
co60 = kc.Source("photon", [(1.173e6, 1.0), (1.332e6, 1.0)])
report("Co-60, 37 GBq (1 Ci), behind 60 cm of concrete",
       [kc.Layer(60.0, concrete)], co60, 2 * 37e9, "photons/s")

# With a simple linear build-up model for the scattered photons (B = 1 + a*tau).
r_b = kc.calculate_dose([kc.Layer(60.0, concrete)], co60, "AP", kc.BuildupModel.linear(1.0))
print(f"  with B = 1 + tau: build-up factor {r_b.buildup_factor:.2f}, dose {r_b.dose:.4e} Sv per photon")

# 3. D-T neutrons: removal attenuation plus secondary photons (capture gammas).
dt = kc.Source("neutron", 14.1e6)
shield = [kc.Layer(30.0, water), kc.Layer(100.0, concrete)]
report("14.1 MeV neutrons, 1e10 n/s, behind 30 cm water + 100 cm concrete", shield, dt, 1e10, "neutrons/s")
sg = kc.calculate_secondary_photon_dose(shield, dt, "AP").scale(1e10)
print(f"  neutron dose {sg.neutron_dose * SV_PER_S_TO_USV_PER_H:.4g} uSv/h, secondary photons "
      f"{sg.secondary_photon_dose * SV_PER_S_TO_USV_PER_H:.4g} uSv/h, total "
      f"{sg.total_dose * SV_PER_S_TO_USV_PER_H:.4g} uSv/h")

# Dose against thickness, per source particle.
thick = [float(x) for x in range(5, 205, 5)]
curves = {
    "Cs-137 photons, lead": [kc.calculate_dose([kc.Layer(x / 10.0, lead)], cs137, "AP").dose for x in thick],
    "Co-60 photons, concrete": [kc.calculate_dose([kc.Layer(x, concrete)], co60, "AP").dose for x in thick],
    "14.1 MeV neutrons, concrete": [kc.calculate_dose([kc.Layer(x, concrete)], dt, "AP").dose for x in thick],
}
try:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
except ImportError:
    print("\n(matplotlib not installed: no plot)")
else:
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, doses in curves.items():
        xs = [x / 10.0 for x in thick] if "lead" in label else thick
        ax.semilogy(xs, doses, label=label)
    ax.set_xlabel("shield thickness (cm)")
    ax.set_ylabel("uncollided AP dose per source particle (Sv)")
    ax.set_title("Point source at the centre of a spherical shield")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig("dose_vs_thickness.png", dpi=120)
    print("\nSaved dose_vs_thickness.png")
