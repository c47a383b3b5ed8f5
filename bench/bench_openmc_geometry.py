"""The geometry model against OpenMC: a self-absorbing cylinder source behind a slab.

Run (Python 3.12 with OpenMC, the openmc/njoy executables on PATH):

    python tools/openmc/make_library.py DATA --photon H O Fe --neutron H1 O16 Fe54
    OPENMC_CROSS_SECTIONS=DATA/cross_sections.xml python bench/bench_openmc_geometry.py [--particles N]

The problem: Co-60 (two lines) spread uniformly through a water cylinder
(radius 20 cm, z from 0 to 30 cm, axis z), an iron slab 3 cm thick from
z = 35 cm, vacuum elsewhere. Two detector cells of vacuum: a ring around
the axis (rho 28-32 cm, z 58-62 cm) and a disk on the axis (rho < 4 cm, same
z). OpenMC follows photons (ttb electrons) in the same geometry, built here
with the openmc API (the slab bounded at rho = 150 cm).

Compared per source photon, each cell's mean over its volume (the model
evaluated at 3 x 3 Gauss points of the cell's (rho, z) cross-section):

- uncollided fluence: OpenMC's photons at a source line that have not
  collided (CollisionFilter 0, coherent scattering counting as a collision)
  against the model's integral with the full attenuation coefficient
  (coherent included: the module's mu plus the half of coherent scattering it
  leaves out). Agreement within the statistics tests the geometry, the
  self-absorption and the quadrature. The model's own conventions (module:
  half of coherent; G-P: none) are shown beside it.
- air kerma with build-up: OpenMC's total photon fluence folded with the air
  kerma per fluence of korvane.responses, against the model with each G-P
  rule. The G-P factors are infinite-medium ones, so the band is stated, not
  asserted.
"""
from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvane
import korvane_core as kc

CO60 = kc.Source("photon", [(1173.228e3, 0.9985), (1332.492e3, 0.999826)])
RADIUS, HEIGHT = 20.0, 30.0
SLAB = (35.0, 38.0)
RING = (28.0, 32.0)  # rho range
DISK = (0.0, 4.0)
ZDET = (58.0, 62.0)


def materials():
    return korvane.material("water"), korvane.material("iron")


def korvane_model(mats=None):
    water, iron = mats or materials()
    m = korvane.Model()
    m.add_source(korvane.Cylinder((0, 0, 0), (0, 0, HEIGHT), RADIUS), CO60, material=water, name="cylinder")
    m.add_shield(korvane.Slab("z", *SLAB), iron, name="slab")
    return m


def _cell_points(rho, z):
    """3 x 3 Gauss points and weights over a cell's (rho, z) section, weighted by rho."""
    x, w = np.polynomial.legendre.leggauss(3)
    r = 0.5 * (rho[1] - rho[0]) * x + 0.5 * (rho[0] + rho[1])
    zz = 0.5 * (z[1] - z[0]) * x + 0.5 * (z[0] + z[1])
    pts, wts = [], []
    for ri, wr in zip(r, w):
        for zi, wz in zip(zz, w):
            pts.append((ri, 0.0, zi))
            wts.append(wr * wz * ri)
    wts = np.array(wts)
    return pts, wts / wts.sum()


def model_values(rtol=1e-4, mats=None, rules=("gp-layered", "gp", None)):
    """Per cell: uncollided fluence (three mu conventions) and air kerma per rule, per source photon."""
    from korvane.attenuation import mu_coherent

    m = korvane_model(mats)
    out = {}
    for cell, rho in (("ring", RING), ("disk", DISK)):
        pts, wts = _cell_points(rho, ZDET)
        row = {}
        # Uncollided fluence in the module's convention (response coefficient 1 per fluence)
        prep = m._prepare("air kerma", "AP", None, None)
        coef = [np.asarray(korvane.responses.fluence_to_response("photon", "air kerma", e)) for e in prep.per_source[0][0]]
        for label, shift in (("full mu", 0.5), ("module mu", 0.0), ("G-P mu", -0.5)):
            energies, w, mu, coefw = prep.per_source[0]
            extra = np.zeros_like(mu)
            for j, mat in enumerate(prep.columns):
                if mat is not None:
                    extra[j] = shift * mu_coherent(mat, energies)
            prep.per_source[0] = (energies, w, mu + extra, coefw / np.array(coef).ravel())
            row[f"uncollided fluence, {label}"] = sum(
                wt * prep.dose(p, rtol).uncollided_dose for p, wt in zip(pts, wts))
            prep.per_source[0] = (energies, w, mu, coefw)
        for rule in rules:
            row[f"air kerma, {rule}"] = sum(
                wt * m.dose(p, response="air kerma", buildup=rule, rtol=rtol).dose for p, wt in zip(pts, wts))
        out[cell] = row
    return out


def openmc_model(particles, batches, cross_sections=None, seed=1, mats=None):
    import openmc
    from korvane.openmc import _AVOGADRO_PER_BARN, _atom_moles, _Library

    library = _Library.load(cross_sections)
    made = []
    for name, mat in zip(("source", "slab"), mats or materials()):
        moles = _atom_moles(mat, library, "photon", True, name)
        om = openmc.Material(name=name)
        for nuc, x in moles.items():
            om.add_nuclide(nuc, x, "ao")
        # the atom density of the material, whatever isotope stands in for an element
        om.set_density("atom/b-cm", mat.density * _AVOGADRO_PER_BARN * sum(moles.values()))
        made.append(om)
    water, iron = made
    cyl = openmc.ZCylinder(r=RADIUS)
    z0, z1 = openmc.ZPlane(z0=0.0), openmc.ZPlane(z0=HEIGHT)
    s0, s1 = openmc.ZPlane(z0=SLAB[0]), openmc.ZPlane(z0=SLAB[1])
    wide = openmc.ZCylinder(r=150.0)
    d0, d1 = openmc.ZPlane(z0=ZDET[0]), openmc.ZPlane(z0=ZDET[1])
    r_in, r_out, r_disk = openmc.ZCylinder(r=RING[0]), openmc.ZCylinder(r=RING[1]), openmc.ZCylinder(r=DISK[1])
    outer = openmc.Sphere(r=250.0, boundary_type="vacuum")
    source_cell = openmc.Cell(name="source", fill=water, region=-cyl & +z0 & -z1)
    slab_cell = openmc.Cell(name="slab", fill=iron, region=-wide & +s0 & -s1)
    ring = openmc.Cell(name="ring", region=+r_in & -r_out & +d0 & -d1)
    disk = openmc.Cell(name="disk", region=-r_disk & +d0 & -d1)
    void = openmc.Cell(name="void", region=-outer & ~source_cell.region & ~slab_cell.region
                       & ~ring.region & ~disk.region)
    geometry = openmc.Geometry([source_cell, slab_cell, ring, disk, void])

    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.particles = particles
    settings.batches = batches
    settings.seed = seed
    settings.photon_transport = True
    settings.electron_treatment = "ttb"
    settings.output = {"summary": False, "tallies": False}
    lines = CO60.energy
    settings.source = openmc.IndependentSource(
        space=openmc.stats.CylindricalIndependent(
            r=openmc.stats.PowerLaw(0.0, RADIUS, 1.0), phi=openmc.stats.Uniform(0.0, 2 * math.pi),
            z=openmc.stats.Uniform(0.0, HEIGHT), origin=(0.0, 0.0, 0.0)),
        angle=openmc.stats.Isotropic(),
        energy=openmc.stats.Discrete([e for e, _ in lines], [w for _, w in lines]),
        particle="photon",
    )
    cells = openmc.CellFilter([ring, disk])
    photon = openmc.ParticleFilter(["photon"])
    x, y = [], []
    for e, _ in sorted(lines):
        x += [e * (1 - 1e-9), e * (1 + 1e-9)]
        y += [1.0, 0.0]
    at_line = openmc.EnergyFunctionFilter(x, y, interpolation="histogram")
    grid = np.geomspace(1.0e4, 1.4e6, 400)
    kerma = openmc.EnergyFunctionFilter(grid, korvane.responses.fluence_to_response("photon", "air kerma", grid),
                                        interpolation="log-log")
    tallies = []
    for name, extra in (("uncollided", [openmc.CollisionFilter([0]), at_line]), ("kerma", [kerma])):
        t = openmc.Tally(name=name)
        t.filters = [cells, photon, *extra]
        t.scores = ["flux"]
        tallies.append(t)
    mats_obj = openmc.Materials(made)
    if cross_sections is not None:
        mats_obj.cross_sections = str(cross_sections)
    return openmc.Model(geometry, mats_obj, settings, openmc.Tallies(tallies))


def cell_volumes():
    h = ZDET[1] - ZDET[0]
    return {"ring": math.pi * (RING[1] ** 2 - RING[0] ** 2) * h, "disk": math.pi * DISK[1] ** 2 * h}


def run_openmc(particles, batches, cross_sections=None, threads=1, cwd=None, mats=None):
    """Per cell: (uncollided fluence, sd), (air kerma Gy, sd), per source photon; and the transport time."""
    import openmc

    model = openmc_model(particles, batches, cross_sections, mats=mats)
    with tempfile.TemporaryDirectory(prefix="korvane-geometry-") as tmp:
        folder = Path(cwd or tmp)
        sp_path = model.run(cwd=folder, threads=threads, output=False)
        with openmc.StatePoint(str(sp_path), autolink=False) as sp:
            out = {}
            vol = cell_volumes()
            for name in ("uncollided", "kerma"):
                t = sp.get_tally(name=name)
                mean, sd = t.mean.ravel(), t.std_dev.ravel()
                for i, cell in enumerate(("ring", "disk")):
                    out.setdefault(cell, {})[name] = (mean[i] / vol[cell], sd[i] / vol[cell])
            transport = float(sp.runtime["transport"])
    return out, transport


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--particles", type=int, default=200_000)
    ap.add_argument("--batches", type=int, default=20)
    ap.add_argument("--cross-sections", default=os.environ.get("OPENMC_CROSS_SECTIONS"))
    args = ap.parse_args()
    t0 = time.perf_counter()
    mine = model_values()
    t_model = time.perf_counter() - t0
    mc, transport = run_openmc(args.particles, args.batches, args.cross_sections)
    print(f"OpenMC: {args.particles * args.batches} photons, transport {transport:.1f} s; "
          f"model (all cells and rules, rtol 1e-4): {t_model:.2f} s\n")
    print("| cell | quantity | OpenMC | model | model / OpenMC | (model - OpenMC) / sd |")
    print("|---|---|---|---|---|---|")
    for cell in ("ring", "disk"):
        u, su = mc[cell]["uncollided"]
        for label in ("full mu", "module mu", "G-P mu"):
            v = mine[cell][f"uncollided fluence, {label}"]
            print(f"| {cell} | uncollided fluence /cm2, {label} | {u:.4e} +- {su / u:.1%} | {v:.4e} | "
                  f"{v / u:.4f} | {(v - u) / su:+.2f} |")
        k, sk = mc[cell]["kerma"]
        for rule in ("gp-layered", "gp", None):
            v = mine[cell][f"air kerma, {rule}"]
            print(f"| {cell} | air kerma Gy, {rule} | {k:.4e} +- {sk / k:.1%} | {v:.4e} | {v / k:.4f} | "
                  f"{(v - k) / sk:+.1f} |")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
