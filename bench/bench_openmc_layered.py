"""Exposure build-up factors of layered shields measured with OpenMC.

A point isotropic photon source of one energy sits at the centre of concentric
spherical shells (source side first), vacuum beyond the outermost; the
detector is the thin void shell korvane.openmc puts just outside the shield.
The tally is the air-kerma response E * mu_en/rho(air) (the exposure-like
response of the ANS-6.4.3 G-P factors), and the build-up factor is that tally
over the uncollided air kerma exp(-sum mu_i t_i)/(4 pi R^2) * E * mu_en/rho(E).
The mu_i exclude coherent scattering (the G-P standard's convention), from the
same OpenMC photon data the run uses, as in bench_openmc_buildup.py. Each layer
of a case gets the same number of mean free paths. Single-medium cases show how
far the same set-up stands from the G-P standard's own factors.

With --backing-mfp N the outermost medium continues N of its mean free paths
beyond the detector shell instead: the infinite-medium setting in which G-P
factors (and layered rules built on them) are defined. The vacuum boundary is
the set-up of a real shield with a detector in air.

The results go to bench/results/openmc_layered.json (merged case by case) with,
for every case, each layer's material, thickness and mu, so that a layered
build-up rule can be evaluated from the file alone, and a markdown table is
printed (--table prints the stored one). The stored results came from

    D=/work/build/openmc-data-layered; B="nice -n 10 python bench/bench_openmc_layered.py --data $D"
    $B                                   # 4 and 6 mfp, vacuum beyond
    $B --backing-mfp 3                   # the same, 3 mfp of the outer medium beyond
    L="lead/water water/lead iron/concrete concrete/lead water/lead/concrete"
    $B --shields $L --depths 8 --histories 2.4e6 --deep-factor 1                  # 8 mfp
    $B --shields $L --depths 8 --histories 2.4e6 --deep-factor 1 --backing-mfp 3

Ordinary concrete is korvane.material("ordinary concrete") (NBS 03, 2.35 g/cm3).
The raw data hold no usable neutron evaluation of S or Ca, but OpenMC wants a
neutron table for every nuclide even in a photon-only run: the benchmark then
writes placeholder neutron tables for S32 and Ca40 into the data folder (H1's
data under their names, Z, A and mass; no neutron is ever transported here,
and photon data are per element). Photon data of every element are the
ENDF/B-VIII.1 photo-atomic evaluations.
"""

from __future__ import annotations

import json
import math
import platform
import time
from pathlib import Path

import openmc_common as common

ENERGIES_EV = (0.662e6, 1.25e6)
DEPTHS_MFP = (4.0, 6.0)
SHIELDS = {
    "lead/water": ("lead", "water"),
    "water/lead": ("water", "lead"),
    "iron/concrete": ("iron", "ordinary concrete"),
    "concrete/lead": ("ordinary concrete", "lead"),
    "water/lead/concrete": ("water", "lead", "ordinary concrete"),
    # One medium alone: how far the same run falls from the G-P standard's own factors.
    "lead": ("lead",),
    "water": ("water",),
    "iron": ("iron",),
    "concrete": ("ordinary concrete",),
}
# The G-P standard's medium of each material.
GP_MEDIUM = {"lead": "lead", "water": "water", "iron": "iron", "ordinary concrete": "concrete"}
PHOTON = ["H", "C", "O", "Mg", "Al", "Si", "S", "K", "Ca", "Fe", "Pb"]
NEUTRON = ["H1", "C12", "O16", "Mg24", "Al27", "Si28", "K39", "Fe54", "Pb207"]
PLACEHOLDERS = {"S32": (16, 32), "Ca40": (20, 40)}
RESULTS = common.REPO / "bench" / "results" / "openmc_layered.json"


def add_placeholders(index: Path) -> None:
    """Neutron tables for nuclides without an evaluation, for photon-only runs (see above)."""
    import shutil

    import h5py
    import openmc.data

    lib = openmc.data.DataLibrary.from_xml(index)
    have = {m for entry in lib.libraries for m in entry["materials"]}
    donor = lib.get_by_material("H1")["path"]
    for nuc, (z, a) in PLACEHOLDERS.items():
        if nuc in have:
            continue
        out = index.parent / f"{nuc}-placeholder.h5"
        shutil.copy(donor, out)
        with h5py.File(out, "r+") as f:
            f.move("H1", nuc)
            f[nuc].attrs["Z"] = z
            f[nuc].attrs["A"] = a
            f[nuc].attrs["atomic_weight_ratio"] = openmc.data.atomic_mass(nuc) / openmc.data.NEUTRON_MASS
        lib.register_file(out)
        print(f"  data: neutron {nuc} placeholder (H1's data relabelled; photon-only runs)")
    lib.export_to_xml(index)


def measure(ko, k, openmc, names, materials, energy_ev, depth_mfp, args, backing_mfp=0.0):
    mus = [common.photon_mu(materials[n], energy_ev) for n in names]
    mus_coh = [common.photon_mu(materials[n], energy_ev, coherent=True) for n in names]
    per_layer = depth_mfp / len(names)
    thick = [per_layer / mu for mu in mus]
    layers = [k.Layer(t, materials[n]) for t, n in zip(thick, names)]
    source = k.Source("photon", energy_ev)
    histories = int(args.histories * (args.deep_factor if depth_mfp > 5 else 1))
    model = ko.model(layers, source, particles=histories // args.batches, batches=args.batches,
                     seed=args.seed, backing_cm=backing_mfp / mus[-1])
    detector = next(c for c in model.geometry.get_all_cells().values()
                    if c.name == ko.DETECTOR_CELL_NAME)
    muen = openmc.data.mass_energy_absorption_coefficient("air")
    kerma = openmc.Tally(name="air-kerma")
    kerma.filters = [openmc.CellFilter([detector]), openmc.ParticleFilter(["photon"]),
                     openmc.EnergyFunctionFilter(muen.x, muen.x * muen.y, interpolation="log-log")]
    kerma.scores = ["flux"]
    model.tallies.append(kerma)
    tag = "-".join(n.split()[-1] for n in names) + f"-{energy_ev / 1e6:g}MeV-{depth_mfp:g}mfp"
    tag += f"-backed{backing_mfp:g}" if backing_mfp else ""
    run = ko.run(model, threads=args.threads, cwd=common.workdir(args, tag))
    radius = sum(thick)
    uncollided = math.exp(-depth_mfp) / (4.0 * math.pi * radius * radius)
    reference = uncollided * energy_ev * muen(energy_ev)
    tau_coh = sum((mc - m) * t for mc, m, t in zip(mus_coh, mus, thick))
    return {
        "layers": [{"material": n, "gp_medium": GP_MEDIUM[n], "density_g_cm3": materials[n].density,
                    "thickness_cm": t, "mu_gp_per_cm": m, "mu_with_coherent_per_cm": mc,
                    "mfp": per_layer}
                   for n, t, m, mc in zip(names, thick, mus, mus_coh)],
        "radius_cm": radius,
        "buildup_mc": run.values["air-kerma"] / reference,
        "buildup_mc_sd": run.std_devs["air-kerma"] / reference,
        # Never-collided photons (coherent scattering counted as a collision) over exp(-tau_all).
        "unscattered_mc_over_analytic": run.values["uncollided-flux-photon"]
        / (uncollided * math.exp(-tau_coh)),
        "histories": run.histories,
        "transport_s": run.transport_time_s,
    }


def print_table(doc: dict) -> None:
    """The stored cases as a markdown table: vacuum boundary and, where run, backed."""
    print("| shield (source side first) | E (MeV) | mfp | thicknesses (cm) | B, vacuum beyond "
          "| B, outer medium beyond | G-P of each medium alone |")
    print("|" + " --- |" * 7)
    for c in sorted(doc.get("cases", []), key=lambda c: (len(c["layers"]) == 1, c["shield"],
                                                           c["energy_ev"], c["total_mfp"])):
        vac = f"{c['buildup_mc']:.3f} ± {c['buildup_mc_sd']:.3f}" if "buildup_mc" in c else ""
        bak = (f"{c['buildup_mc_backed']:.3f} ± {c['buildup_mc_backed_sd']:.3f}"
               if "buildup_mc_backed" in c else "")
        print(f"| {c['shield']} | {c['energy_mev']:g} | {c['total_mfp']:g} "
              f"| {' + '.join(format(layer['thickness_cm'], '.2f') for layer in c['layers'])} "
              f"| {vac} | {bak} | {', '.join(f'{m} {v:.3f}' for m, v in c['gp_single_medium'].items())} |")


def main() -> None:
    parser = common.arguments(__doc__.splitlines()[0])
    parser.add_argument("--histories", type=float, default=3e5, help="histories per case up to 5 mfp")
    parser.add_argument("--deep-factor", type=float, default=8.0 / 3.0,
                        help="histories multiplier for cases deeper than 5 mfp")
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--shields", nargs="+", default=list(SHIELDS), choices=list(SHIELDS))
    parser.add_argument("--energies", nargs="+", type=float, default=list(ENERGIES_EV), help="eV")
    parser.add_argument("--depths", nargs="+", type=float, default=list(DEPTHS_MFP),
                        help="total mean free paths")
    parser.add_argument("--out", default=str(RESULTS), help="JSON results file (merged by case)")
    parser.add_argument("--backing-mfp", type=float, default=0.0,
                        help="instead: the outermost medium continues this many of its mfp beyond the "
                             "detector (the infinite-medium setting of G-P factors); stored in the same "
                             "cases as buildup_mc_backed")
    parser.add_argument("--table", action="store_true", help="only print the stored results")
    args = parser.parse_args()
    if args.table:
        print_table(json.loads(Path(args.out).read_text()))
        return

    import openmc
    import openmc.data

    import korvane
    import korvane_core as k
    import korvane.openmc as ko

    index = common.ensure_library(args, photon=PHOTON, neutron=NEUTRON)
    add_placeholders(Path(index))
    materials = {n: korvane.material(n) for n in GP_MEDIUM}

    out = Path(args.out)
    doc = json.loads(out.read_text()) if out.exists() else {}
    doc.update({
        "what": "exposure (air-kerma) build-up factor of layered spherical shields, OpenMC",
        "setup": "point isotropic monoenergetic photon source at the centre of concentric shells "
                 "(layers listed source side first), vacuum outside, detector a thin void shell just "
                 "outside the shield; tally E*mu_en/rho(air) (NIST-126 via openmc.data); "
                 "B = tally / (exp(-sum mu_gp t)/(4 pi R^2) * E * mu_en/rho(E)); "
                 "mu_gp excludes coherent scattering (the G-P standard's convention)",
        "photon_data": "ENDF/B-VIII.1 photo-atomic and atomic-relaxation files, "
                       "tools/openmc/make_library.py; electron treatment ttb",
        "openmc_version": openmc.__version__,
        "machine": platform.machine(),
    })
    cases = {(c["shield"], c["energy_ev"], c["total_mfp"]): c for c in doc.get("cases", [])}

    backed = f", {args.backing_mfp:g} mfp of the outer medium beyond" if args.backing_mfp else ""
    head = ("| shield (source side first) | E (MeV) | mfp | thicknesses (cm) | histories "
            f"| B exposure, OpenMC{backed} | G-P of each medium alone |")
    print(head)
    print("|" + " --- |" * (head.count("|") - 1))
    started = time.perf_counter()
    for depth in args.depths:
        for shield in args.shields:
            names = SHIELDS[shield]
            for energy in args.energies:
                r = measure(ko, k, openmc, names, materials, energy, depth, args, args.backing_mfp)
                gp = {GP_MEDIUM[n]: float(korvane.gp_buildup(GP_MEDIUM[n], energy, depth)) for n in names}
                case = {"shield": shield, "energy_ev": energy, "energy_mev": energy / 1e6,
                        "total_mfp": depth, **r, "gp_single_medium": gp}
                if args.backing_mfp:
                    # Kept beside the vacuum-boundary result of the same case.
                    vacuum_only = ("buildup_mc", "buildup_mc_sd", "histories", "transport_s",
                                   "unscattered_mc_over_analytic")
                    base = cases.get((shield, energy, depth),
                                     {key: v for key, v in case.items() if key not in vacuum_only})
                    case = {**base,
                            "backing_mfp": args.backing_mfp,
                            "buildup_mc_backed": r["buildup_mc"], "buildup_mc_backed_sd": r["buildup_mc_sd"],
                            "histories_backed": r["histories"]}
                cases[(shield, energy, depth)] = case
                doc["cases"] = sorted(cases.values(),
                                      key=lambda c: (c["shield"], c["energy_ev"], c["total_mfp"]))
                out.parent.mkdir(parents=True, exist_ok=True)
                out.write_text(json.dumps(doc, indent=1) + "\n")
                print(f"| {shield} | {energy / 1e6:g} | {depth:g} "
                      f"| {' + '.join(format(layer['thickness_cm'], '.2f') for layer in r['layers'])} "
                      f"| {r['histories']:.0f} | {r['buildup_mc']:.3f} ± {r['buildup_mc_sd']:.3f} "
                      f"| {', '.join(f'{m} {v:.3f}' for m, v in gp.items())} |", flush=True)
    print(f"wrote {out} ({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
