"""Reader of the Evaluated Gamma-ray Activation File (EGAF) in ENSDF format.

Each file holds the thermal-neutron capture gamma rays of one target: the
`N` record's normalisation (NR, columns 10-19) and thermal capture cross-
section sigma0 (NT, columns 22-29, barns), the levels of the compound
nucleus (`L` records) and the gamma rays from them (`G` records: energy in
keV in columns 10-19, partial cross-section RI in barns in columns 22-29).
RI is the elemental partial cross-section of the target's natural
abundance; NR x RI is the isotopic one (NR = 100 / abundance in percent,
1 for a mono-isotopic element), and NR x RI / sigma0 is the number of
photons emitted per capture.

Read: the `N`, `L` and `G` records of the first data set. Ignored: every
uncertainty field (DE, DRI, DNT, ...), the flags of columns 77-80 (the
coincidence mark, `?` for an uncertain and `S` for an expected line: such
lines are taken with the intensity they are given), the multipolarity,
mixing ratio, conversion coefficient and total intensity fields of `G`
records, the spin, half-life and other fields of `L` records, comment and
continuation records (`c`, `PN`, a character in column 6), and gamma rays
without a partial cross-section (blank RI: placed in the level scheme but
not measured). Uncertainty qualifiers such as AP and CA in the uncertainty
columns leave the value as given.

Standard library only.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

_FILE = re.compile(r"EGAF_\d+_(\d+)([A-Z]+)_ng_\d+[A-Z]+\.ens$")


@dataclass
class Gamma:
    energy_kev: float
    partial_b: float  # isotopic partial cross-section NR x RI, barns
    level_kev: float | None  # level the gamma ray leaves (None: unplaced)


@dataclass
class CaptureData:
    """Thermal capture gamma rays of one target."""

    target: str  # registry key, e.g. "Mn55"
    sigma0_b: float  # thermal capture cross-section (N record, NT)
    normalisation: float  # NR: isotopic partial cross-section = NR x RI
    gammas: list[Gamma] = field(default_factory=list)
    levels_kev: list[float] = field(default_factory=list)
    unmeasured: int = 0  # G records without RI, skipped

    def per_capture(self) -> list[tuple[float, float]]:
        """[(photon energy in eV, photons per capture)], ascending by energy;
        gamma rays of equal energy (two placements of one line) are summed."""
        out: dict[float, float] = {}
        for g in self.gammas:
            energy_ev = float(f"{g.energy_kev * 1e3:.9g}")
            out[energy_ev] = out.get(energy_ev, 0.0) + g.partial_b / self.sigma0_b
        return sorted(out.items())

    def energy_per_capture_ev(self) -> float:
        return sum(e * n for e, n in self.per_capture())


def _number(text: str) -> float | None:
    text = text.strip()
    if not text:
        return None
    try:
        return float(text)
    except ValueError:
        return None


def target_key(path: str | Path) -> str:
    """Registry key of the target from the file name ("EGAF_03_55MN_ng_56MN.ens" -> "Mn55")."""
    match = _FILE.search(Path(path).name)
    if not match:
        raise ValueError(f"{path}: not an EGAF capture file name")
    mass, symbol = match.groups()
    return symbol.capitalize() + mass


def parse(text: str, target: str) -> CaptureData:
    """The capture data of one EGAF file's text."""
    sigma0 = normalisation = None
    gammas: list[Gamma] = []
    levels: list[float] = []
    unmeasured = 0
    level = None
    started = False
    for raw in text.splitlines():
        if not raw.strip():
            if started:
                break  # end of the first data set
            continue
        line = raw.ljust(80)
        started = True
        if line[5] != " " or line[6] != " ":
            continue  # continuation or comment record
        kind = line[7]
        if kind == "N":
            normalisation = _number(line[9:19])
            sigma0 = _number(line[21:29])
        elif kind == "L":
            level = _number(line[9:19])
            if level is not None:
                levels.append(level)
        elif kind == "G":
            energy = _number(line[9:19])
            ri = _number(line[21:29])
            if energy is None:
                raise ValueError(f"{target}: gamma record without energy: {raw!r}")
            if ri is None:
                unmeasured += 1
                continue
            gammas.append(Gamma(energy, ri, level))
    if sigma0 is None or not sigma0 > 0:
        raise ValueError(f"{target}: no thermal capture cross-section in the N record")
    scale = 1.0 if normalisation is None else normalisation
    for g in gammas:
        g.partial_b *= scale
    return CaptureData(target, sigma0, scale, gammas, levels, unmeasured)


def read(path: str | Path) -> CaptureData:
    path = Path(path)
    return parse(path.read_text(encoding="ascii", errors="replace"), target_key(path))


def index(folder: str | Path) -> dict[str, Path]:
    """{target key: file} of the EGAF files in a folder."""
    out = {}
    for path in sorted(Path(folder).glob("EGAF_*.ens")):
        try:
            out[target_key(path)] = path
        except ValueError:
            continue
    return out
