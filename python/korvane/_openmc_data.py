"""Small OpenMC HDF5 data libraries from raw ENDF evaluations.

Only what a problem needs is processed: the elements that need photon data and
the nuclides that need neutron data. Used as ``korvane.openmc.make_library``,
as the console script ``korvane-openmc-data`` (installed with the package) and
through the checkout's ``tools/openmc/make_library.py``:

    korvane-openmc-data OUTDIR --photon H O --neutron H1 O16 [--nucdata DIR]
    export OPENMC_CROSS_SECTIONS=OUTDIR/cross_sections.xml

The raw data folder (``nucdata``) holds, in the project's layout:

- ``untrimmed/photoat-ZZZ_X_000.endf.xz`` and ``untrimmed/atom-ZZZ_X_000.endf.xz``:
  the complete photo-atomic and atomic-relaxation evaluations of element X,
  read by ``openmc.data.IncidentPhoton.from_endf`` (trimmed photo-atomic files
  lack the form factors and subshell data OpenMC needs);
- ``untrimmed/``, ``neutron/`` and ``neutron-recovered/n-ZZZ_X_AAA.endf.xz``:
  neutron evaluations, processed by NJOY (``IncidentNeutron.from_njoy``, one
  temperature); and ``neutron-hdf5/XA.h5.xz``: OpenMC data already processed,
  copied.

A trimmed ENDF file serves NJOY only when nothing but covariance data (MF 30
and above) was dropped from it; :func:`neutron_candidates` tries complete files
first. Without ``nucdata`` the folder is ``$KORVANE_NUCDATA`` or, in a checkout,
``shared/nucdata`` beside the repository.

This module imports OpenMC only inside functions and does not import
``korvane_core``, so the checkout's tool runs with OpenMC alone.
"""

from __future__ import annotations

import argparse
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterable

__all__ = ["DEFAULT_TEMPERATURE_K", "LibraryError", "default_nucdata", "make_library",
           "neutron_candidates", "neutron_data_complete", "photon_files", "main"]

DEFAULT_TEMPERATURE_K = 293.6
NUCDATA_ENV = "KORVANE_NUCDATA"
_NUCLIDE_RE = re.compile(r"^([A-Z][a-z]?)(\d{1,3})$")


class LibraryError(RuntimeError):
    """A requested data set cannot be built from the files at hand."""


def default_nucdata() -> Path | None:
    """The raw data folder: ``$KORVANE_NUCDATA``, else ``shared/nucdata`` beside a
    checkout of the repository; None when neither exists."""
    env = os.environ.get(NUCDATA_ENV)
    if env:
        return Path(env)
    # python/korvane/ of a checkout: the repository's parent holds shared/
    candidate = Path(__file__).resolve().parents[3] / "shared" / "nucdata"
    return candidate if candidate.is_dir() else None


def _resolve_nucdata(nucdata: str | os.PathLike[str] | None) -> Path:
    if nucdata is None:
        found = default_nucdata()
        if found is None:
            raise LibraryError(f"no raw nuclear data folder: pass nucdata (--nucdata DIR) "
                               f"or set {NUCDATA_ENV}")
        nucdata = found
    path = Path(nucdata).resolve()
    if not path.is_dir():
        raise LibraryError(f"nuclear data folder {path} not found")
    return path


def _atomic_number(symbol: str) -> int:
    import openmc.data  # type: ignore  # OpenMC ships no type information

    z = openmc.data.ATOMIC_NUMBER.get(symbol)
    if z is None or not 1 <= z <= 100:
        raise LibraryError(f"unknown element symbol {symbol!r} (photon data exist for Z = 1 to 100)")
    return int(z)


def _split_nuclide(name: str) -> tuple[str, int, int]:
    m = _NUCLIDE_RE.match(name)
    if m is None:
        raise LibraryError(f"not a nuclide name: {name!r} (expected symbol and mass number, e.g. 'O16')")
    symbol, a = m.group(1), int(m.group(2))
    return symbol, _atomic_number(symbol), a


def photon_files(nucdata: Path, symbol: str) -> tuple[Path, Path]:
    """The photo-atomic and atomic-relaxation evaluations of one element."""
    z = _atomic_number(symbol)
    tag = f"{z:03d}_{symbol}_000"
    photoat = nucdata / "untrimmed" / f"photoat-{tag}.endf.xz"
    relax = nucdata / "untrimmed" / f"atom-{tag}.endf.xz"
    for path in (photoat, relax):
        if not path.is_file():
            raise LibraryError(f"photon data for {symbol}: {path} not found")
    return photoat, relax


def _endf_missing_sections(path: Path) -> set[tuple[int, int]]:
    """Sections (MF, MT) the MF1/MT451 directory of an ENDF file lists but the
    file lacks, covariances (MF >= 30) left out."""
    with lzma.open(path, "rt", errors="replace") as f:
        lines = f.read().splitlines()
    # TPID, then the four MF1/MT451 header records; NWD and NXC end the fourth.
    header = [ln for ln in lines[:6] if ln[70:75].strip() == "1451"]
    if len(header) < 4:
        return {(0, 0)}  # not an evaluation this reader understands: treat as incomplete
    fourth = header[3]
    try:
        nwd, nxc = int(fourth[44:55]), int(fourth[55:66])
    except ValueError:
        return {(0, 0)}
    start = lines.index(fourth) + 1 + nwd
    listed = set()
    for ln in lines[start:start + nxc]:
        try:
            listed.add((int(ln[22:33]), int(ln[33:44])))
        except ValueError:
            return {(0, 0)}
    present = set()
    for ln in lines:
        try:
            mf, mt = int(ln[70:72]), int(ln[72:75])
        except ValueError:
            continue
        if mf and mt:
            present.add((mf, mt))
    return {(mf, mt) for mf, mt in listed - present if mf < 30}


def neutron_candidates(nucdata: Path, nuclide: str) -> list[tuple[str, Path]]:
    """(kind, path) pairs to try for one nuclide, most promising first.

    kind is "endf" (a complete ENDF file: untrimmed, or trimmed of covariances
    only), "hdf5" (processed OpenMC data, copied) or "endf-trimmed" (a file
    that lost sections NJOY may read; tried last).
    """
    symbol, z, a = _split_nuclide(nuclide)
    name = f"n-{z:03d}_{symbol}_{a:03d}.endf.xz"
    complete: list[tuple[str, Path]] = []
    trimmed: list[tuple[str, Path]] = []
    for folder in ("untrimmed", "neutron", "neutron-recovered"):
        path = nucdata / folder / name
        if not path.is_file():
            continue
        if folder == "untrimmed" or not _endf_missing_sections(path):
            complete.append(("endf", path))
        else:
            trimmed.append(("endf-trimmed", path))
    hdf5 = nucdata / "neutron-hdf5" / f"{nuclide}.h5.xz"
    processed = [("hdf5", hdf5)] if hdf5.is_file() else []
    return complete + processed + trimmed


def neutron_data_complete(nuclide: str, nucdata: str | os.PathLike[str] | None = None) -> bool:
    """Whether ``nucdata`` holds a complete evaluation (or processed data) of a
    nuclide, i.e. one that :func:`make_library` can be expected to build."""
    try:
        folder = _resolve_nucdata(nucdata)
        return any(kind != "endf-trimmed" for kind, _ in neutron_candidates(folder, nuclide))
    except LibraryError:
        return False


def _unxz(src: Path, dst: Path) -> Path:
    with lzma.open(src) as fin, open(dst, "wb") as fout:
        shutil.copyfileobj(fin, fout)
    return dst


def _njoy_error(exc: subprocess.CalledProcessError) -> str:
    text = exc.output or ""
    if isinstance(text, bytes):
        text = text.decode(errors="replace")
    lines = [ln.strip() for ln in text.splitlines() if "error" in ln.lower()]
    return "; ".join(lines[:3]) or f"exit status {exc.returncode}"


def _build_photon(symbol: str, nucdata: Path, dest: Path, scratch: Path) -> str:
    import openmc.data

    photoat, relax = photon_files(nucdata, symbol)
    data = openmc.data.IncidentPhoton.from_endf(
        str(_unxz(photoat, scratch / photoat.name[:-3])),
        str(_unxz(relax, scratch / relax.name[:-3])))
    data.export_to_hdf5(str(dest), "w")
    return f"{photoat.name} + {relax.name}"


def _build_neutron(nuclide: str, nucdata: Path, dest: Path, scratch: Path,
                   temperature: float) -> str:
    import openmc.data

    candidates = neutron_candidates(nucdata, nuclide)
    if not candidates:
        raise LibraryError(f"neutron data for {nuclide}: no evaluation in {nucdata}")
    failures = []
    for kind, path in candidates:
        if kind == "hdf5":
            _unxz(path, dest)
            return f"{path.parent.name}/{path.name} (processed data, copied)"
        endf = _unxz(path, scratch / path.name[:-3])
        try:
            data = openmc.data.IncidentNeutron.from_njoy(str(endf), temperatures=[temperature])
        except subprocess.CalledProcessError as exc:
            failures.append(f"{path.parent.name}/{path.name}: NJOY failed ({_njoy_error(exc)})")
            continue
        except FileNotFoundError as exc:
            raise LibraryError(f"neutron data for {nuclide}: cannot run NJOY ({exc}); "
                               "pip install njoy") from exc
        data.export_to_hdf5(str(dest), "w")
        return f"{path.parent.name}/{path.name} (NJOY, {temperature} K)"
    raise LibraryError(f"neutron data for {nuclide}: no usable evaluation; " + "; ".join(failures))


def make_library(outdir: str | os.PathLike[str], photon: Iterable[str] = (),
                 neutron: Iterable[str] = (), *, nucdata: str | os.PathLike[str] | None = None,
                 temperature: float = DEFAULT_TEMPERATURE_K, force: bool = False,
                 log: Callable[[str], None] | None = print) -> Path:
    """Build (or extend) an OpenMC data library for the given elements and nuclides.

    Adds photon data of the ``photon`` elements (symbols, "H", "Pb") and
    neutron data of the ``neutron`` nuclides ("H1", "O16") to the library in
    ``outdir`` and returns the path of its ``cross_sections.xml`` (point
    ``OPENMC_CROSS_SECTIONS`` or ``openmc.config["cross_sections"]`` at it).
    ``korvane.openmc.required_data(layers, source)`` lists what a problem
    needs; nuclides without a complete evaluation can be left out and folded
    into another isotope with ``model(..., substitute_isotopes=True)``.

    Data already registered in ``outdir/cross_sections.xml`` are kept and,
    unless ``force``, not rebuilt. Each file is written under a temporary name
    and renamed when complete. A data set that cannot be built does not stop
    the others: the index is written with everything that was built, and then
    LibraryError names what failed.

    Args:
        outdir: the library folder (created if needed); not a source tree.
        photon, neutron: what to add.
        nucdata: raw data folder (see the module notes); default
            ``$KORVANE_NUCDATA`` or a checkout's ``shared/nucdata``.
        temperature: NJOY processing temperature, K.
        force: rebuild data already in the library.
        log: called with one line per data set (None: silent).

    Raises:
        LibraryError: an unknown name, no raw data folder, or data that could
            not be built. Needs the ``openmc`` package and, for ENDF neutron
            evaluations, the ``njoy`` executable on PATH (both in
            ``korvane[openmc]``).
    """
    import openmc.data

    out = Path(outdir).resolve()
    nuc = _resolve_nucdata(nucdata)
    photon = list(dict.fromkeys(photon))
    neutron = list(dict.fromkeys(neutron))
    for symbol in photon:
        _atomic_number(symbol)
    for name in neutron:
        _split_nuclide(name)

    index = out / "cross_sections.xml"
    library = openmc.data.DataLibrary()
    if index.is_file():
        for entry in openmc.data.DataLibrary.from_xml(str(index)).libraries:
            if Path(entry["path"]).is_file():
                library.libraries.append(entry)

    def registered(name: str, kind: str) -> bool:
        entry = library.get_by_material(name, data_type=kind)
        return entry is not None and Path(entry["path"]).is_file()

    jobs = [("photon", s) for s in photon] + [("neutron", n) for n in neutron]
    (out / "photon").mkdir(parents=True, exist_ok=True)
    (out / "neutron").mkdir(parents=True, exist_ok=True)
    failures = []
    with tempfile.TemporaryDirectory(prefix="korvane-endf-") as tmp:
        for kind, name in jobs:
            if registered(name, kind) and not force:
                if log:
                    log(f"{kind:7s} {name:6s} kept")
                continue
            dest = out / kind / f"{name}.h5"
            part = dest.with_suffix(".h5.part")
            start = time.perf_counter()
            try:
                if kind == "photon":
                    origin = _build_photon(name, nuc, part, Path(tmp))
                else:
                    origin = _build_neutron(name, nuc, part, Path(tmp), temperature)
            except LibraryError as exc:
                part.unlink(missing_ok=True)
                failures.append(str(exc))
                if log:
                    log(f"{kind:7s} {name:6s} FAILED")
                continue
            os.replace(part, dest)
            library.remove_by_material(name, data_type=kind)
            library.register_file(str(dest))
            if log:
                log(f"{kind:7s} {name:6s} {time.perf_counter() - start:6.2f} s "
                    f"{dest.stat().st_size / 1e6:6.2f} MB  from {origin}")
    tmp_index = index.with_suffix(".xml.part")
    library.export_to_xml(str(tmp_index))
    os.replace(tmp_index, index)
    if failures:
        raise LibraryError("; ".join(failures) + f" (the rest is in {index})")
    return index


#: The checkout tool's former name.
build_library = make_library


def main(argv: list[str] | None = None) -> int:
    """Command line: ``korvane-openmc-data OUTDIR --photon ... --neutron ...``."""
    parser = argparse.ArgumentParser(
        prog="korvane-openmc-data",
        description="Build an OpenMC data library (HDF5 + cross_sections.xml) from raw ENDF evaluations.")
    parser.add_argument("outdir", help="folder to write the library into (created if needed)")
    parser.add_argument("--photon", nargs="+", default=[], metavar="ELEMENT",
                        help="element symbols that need photon data, e.g. H O Pb")
    parser.add_argument("--neutron", nargs="+", default=[], metavar="NUCLIDE",
                        help="nuclides that need neutron data, e.g. H1 O16")
    parser.add_argument("--nucdata", default=None,
                        help=f"raw data folder (default ${NUCDATA_ENV} or a checkout's shared/nucdata)")
    parser.add_argument("--temperature", type=float, default=DEFAULT_TEMPERATURE_K,
                        help="temperature in K for NJOY (default %(default)s)")
    parser.add_argument("--force", action="store_true", help="rebuild data already in the library")
    args = parser.parse_args(argv)
    if not args.photon and not args.neutron:
        parser.error("nothing to build: give --photon and/or --neutron")
    try:
        index = make_library(args.outdir, args.photon, args.neutron, nucdata=args.nucdata,
                             temperature=args.temperature, force=args.force)
    except LibraryError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    print(f"export OPENMC_CROSS_SECTIONS={index}")
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
