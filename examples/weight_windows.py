"""Weight windows for OpenMC from a point-kernel plan.

A 14.1 MeV neutron point source sits at the centre of 30 cm of water and
100 cm of ordinary concrete. korvane_core plans a radial mesh and lower weight
bounds that follow the importance of the chosen tally quantity (here the AP
neutron dose at the outer surface), prints the plan, and plots the lower
bounds over radius to plots/weight_windows.png.

Turning the plan into OpenMC weight windows (korvane_core never imports
OpenMC; this script does so only if it is installed):

    mesh = openmc.SphericalMesh(r_grid=plan.r_grid)    # full sphere in theta and phi
    lower = np.array(plan.lower_bounds)                # shape (nE, nr)
    lower = lower.T.reshape(nr, 1, 1, nE)              # OpenMC: (r, theta, phi, energy)
    ww = openmc.WeightWindows(mesh, lower_ww_bounds=lower, upper_bound_ratio=5.0,
                              energy_bounds=plan.energy_bounds, particle_type="neutron")
    settings.weight_windows = [ww]

Run: python examples/weight_windows.py   (needs matplotlib: pip install ".[examples]")
"""

from pathlib import Path

import korvane_core as k

# NIST ordinary concrete, mass fractions.
CONCRETE = {
    "H": 0.0221, "C": 0.002484, "O": 0.574930, "Na": 0.015208, "Mg": 0.001266,
    "Al": 0.019953, "Si": 0.304627, "K": 0.010045, "Ca": 0.042951, "Fe": 0.006435,
}

water = k.Material({"H2O": 1.0}, 1.0)
concrete = k.Material(CONCRETE, 2.3)
layers = [k.Layer(30.0, water), k.Layer(100.0, concrete)]
source = k.Source("neutron", 14.1e6)
quantity = k.Quantity.dose("AP")

plan = k.build_weight_windows_maybe(layers, source, quantity, "neutron")
if plan is None:
    raise SystemExit("shield too thin for weight windows (skip-gate)")

print(plan)
print("radial edges (cm):", ", ".join(f"{r:.2f}" for r in plan.r_grid))
print("energy bounds (eV):", plan.energy_bounds)
for g, row in enumerate(plan.lower_bounds):
    print(f"lower bounds, energy bin {g}:", ", ".join(f"{v:.3e}" for v in row))
diag = k.grid_diagnostics(plan.r_grid, layers)
print(f"{diag.n_bins} radial bins, widths {diag.min_bin_width_cm:.2f} to {diag.max_bin_width_cm:.2f} cm")

# Lower bounds over radius, one step line per energy bin, layer boundaries dashed.
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

fig, ax = plt.subplots(figsize=(7, 4))
for g, row in enumerate(plan.lower_bounds):
    lo, hi = plan.energy_bounds[g], plan.energy_bounds[g + 1]
    ax.stairs(row, plan.r_grid, baseline=None, label=f"{lo:.0e} to {hi:.3e} eV")
boundary = 0.0
for layer in layers[:-1]:
    boundary += layer.thickness
    ax.axvline(boundary, color="grey", linestyle="--", linewidth=0.8)
ax.set_yscale("log")
ax.set_xlabel("radius (cm)")
ax.set_ylabel("lower weight bound")
ax.set_title(f"{quantity!r}, 14.1 MeV neutrons, water + concrete (tau = {plan.tau_total:.2f})")
ax.legend()
out = Path("plots") / "weight_windows.png"
out.parent.mkdir(exist_ok=True)
fig.savefig(out, dpi=120, bbox_inches="tight")
print("plot written to", out)

# The same plan as OpenMC weight windows, when OpenMC is installed.
try:
    import numpy as np
    import openmc
except ImportError:
    print("openmc not installed: skipping the weight-window object")
else:
    n_e, n_r = len(plan.energy_bounds) - 1, len(plan.r_grid) - 1
    mesh = openmc.SphericalMesh(r_grid=plan.r_grid)
    lower = np.array(plan.lower_bounds).T.reshape(n_r, 1, 1, n_e)
    ww = openmc.WeightWindows(mesh, lower_ww_bounds=lower, upper_bound_ratio=5.0,
                              energy_bounds=plan.energy_bounds, particle_type="neutron")
    print(ww)
