"""Materials by name from the PNNL Compendium of Material Composition Data for
Radiation Transport Modeling (PNNL-15870 Rev. 2), as shipped by the
`materials-compendium` package.

Each compendium entry gives a density (g/cm³) and the mass fraction of each
element; elements of natural isotopic composition become element keys of the
:class:`korvane_core.Material`, enriched or depleted ones (uranium, plutonium,
lithium-6, heavy water, ...) their nuclides.
"""

from __future__ import annotations

import difflib
import functools
import json
import math
import os
from typing import Any, Optional

import korvane_core

__all__ = ["material", "material_names", "ALIASES"]

#: Names engineers type, mapped to compendium names.
ALIASES: dict[str, str] = {
    "water": "Water, Liquid",
    "light water": "Water, Liquid",
    "heavy water": "Water, Heavy",
    # The ordinary concrete of ANSI/ANS-6.4.3, whose G-P coefficients it then uses.
    "concrete": "Concrete, Ordinary (NBS 04)",
    "ordinary concrete": "Concrete, Ordinary (NBS 04)",
    "lead": "Lead",
    "iron": "Iron",
    "polyethylene": "Polyethylene, Non-borated",
    "borated polyethylene": "Polyethylene, Borated",
    "stainless steel": "Steel, Stainless 304",
    "stainless steel 304": "Steel, Stainless 304",
    "ss304": "Steel, Stainless 304",
    "air": "Air (dry, near sea level)",
}


@functools.lru_cache(maxsize=1)
def _compendium() -> dict[str, dict[str, Any]]:
    """Compendium entries by lower-case name."""
    try:
        import materials_compendium
    except ImportError as e:  # pragma: no cover - a declared dependency
        raise ImportError("korvane.material needs the 'materials-compendium' package (pip install materials-compendium)") from e
    path = os.path.join(os.path.dirname(materials_compendium.__file__), "MaterialsCompendium.json")
    with open(path, encoding="utf-8") as f:
        data = json.load(f)["data"]
    return {_normal(entry["Name"]): entry for entry in data}


def _normal(name: str) -> str:
    """Lower case with runs of white space as one blank."""
    return " ".join(name.lower().split())


#: Element symbols with more than one single-element compendium entry: the
#: entry taken for the bare symbol.
_SYMBOL_ENTRY = {"C": "Carbon, Amorphous", "U": "Uranium, Natural (NU)", "He": "Helium, Natural"}


@functools.lru_cache(maxsize=1)
def _symbols() -> dict[str, str]:
    """Element symbol -> compendium key of the entry made of that element
    alone (natural isotopic composition)."""
    found: dict[str, list[str]] = {}
    for key, entry in _compendium().items():
        present = [el for el in entry["Elements"] if float(el["WeightFraction_whole"]) > 1e-4]  # boron traces aside
        if len(present) == 1:
            found.setdefault(present[0]["Element"], []).append(key)
    out = {}
    for symbol, keys in found.items():
        if len(keys) == 1:
            out[symbol] = keys[0]
        elif symbol in _SYMBOL_ENTRY:
            out[symbol] = _normal(_SYMBOL_ENTRY[symbol])
    return out


@functools.lru_cache(maxsize=1)
def _acronyms() -> dict[str, str]:
    """Normalised acronym -> compendium key. The compendium gives an entry's
    acronyms as a list or, for some entries, as one string."""
    out: dict[str, str] = {}
    for key, entry in _compendium().items():
        acronyms = entry.get("Acronym") or []
        if isinstance(acronyms, str):
            acronyms = [acronyms]
        for a in acronyms:
            a = _normal(str(a))
            if a:
                out.setdefault(a, key)
    return out


def _lookup_name(name: str) -> Optional[str]:
    """The compendium key (lower case) a name, alias, element symbol or
    acronym refers to, or None."""
    key = _normal(name)
    if not key:
        return None
    entries = _compendium()
    if key in entries:
        return key
    target = ALIASES.get(key)
    if target is not None:
        return _normal(target)
    symbol = _symbols().get(name.strip())
    if symbol is not None:
        return symbol
    return _acronyms().get(key)


def material_names(contains: str = "") -> list[str]:
    """Names of the compendium's materials, sorted.

    Args:
        contains: keep only names containing this text (case-insensitive).

    Returns:
        The matching compendium names (aliases such as "water" are listed in
        :data:`korvane.materials.ALIASES`).
    """
    needle = _normal(contains)
    return sorted(e["Name"] for k, e in _compendium().items() if needle in k)


def _composition(entry: dict[str, Any]) -> dict[str, float]:
    comp: dict[str, float] = {}
    for el in entry["Elements"]:
        w_el = float(el["WeightFraction_whole"])
        if w_el <= 0:
            continue
        if el.get("NonIsotopic"):
            comp[el["Element"]] = comp.get(el["Element"], 0.0) + w_el
            continue
        for iso in el["Isotopes"]:
            w = float(iso["WeightFraction_whole"])
            if w > 0:
                nuclide = str(iso["Isotope"]).replace("-", "")  # "U-234" -> "U234"
                comp[nuclide] = comp.get(nuclide, 0.0) + w
    return comp


def _unknown_message(name: str) -> str:
    candidates = sorted(set(_compendium()) | set(ALIASES))
    close = difflib.get_close_matches(_normal(name), candidates, n=6, cutoff=0.4)
    words = _normal(name).split()
    if not close and words:
        close = [c for c in candidates if any(len(w) > 1 and w in c for w in words)][:6]
    names = list(dict.fromkeys(_compendium()[c]["Name"] if c in _compendium() else c for c in close))
    hint = ""
    stripped = name.strip()
    symbol = stripped[:1].upper() + stripped[1:].lower()
    if symbol in _symbols() and symbol != stripped:
        hint = f"; element symbols are case-sensitive: {symbol!r} is {_compendium()[_symbols()[symbol]]['Name']}"
    elif _is_element_symbol(stripped):
        hint = (f"; the element {stripped} has no compendium entry of its own: use "
                f"korvane_core.Material({{{stripped!r}: 1.0}}, density_g_cm3)")
    return f"unknown material {name!r}; closest names: {names}{hint}"


def _is_element_symbol(text: str) -> bool:
    from korvane.buildup import _compton_table

    return text in _compton_table()[1]


def material(name: str, density: Optional[float] = None) -> korvane_core.Material:
    """A :class:`korvane_core.Material` from the PNNL-15870 Rev. 2 compendium.

    Names match case-insensitively, as do the aliases "water", "ordinary
    concrete", "lead", "iron", "polyethylene", "borated polyethylene",
    "stainless steel 304", "air" (and a few more, see
    :data:`korvane.materials.ALIASES`) and the compendium's acronyms.
    "ordinary concrete" (and "concrete") is "Concrete, Ordinary (NBS 04)",
    2.35 g/cm³, the ordinary concrete of the G-P build-up standard
    ANSI/ANS-6.4.3.

    An element symbol, exactly as written ("W", "Pb", "Fe"), is the element
    of natural isotopic composition at the density of its compendium entry
    (PNNL-15870 Rev. 2, mostly from NIST's ESTAR material list: tungsten
    19.3, lead 11.35, iron 7.874 g/cm³); for carbon that is "Carbon,
    Amorphous" (2.0), for uranium "Uranium, Natural (NU)". Elements without
    an entry of their own (e.g. "Co", "Ca") raise KeyError: give their
    composition and density to korvane_core.Material instead.

    Args:
        name: compendium name ("Concrete, Ordinary (NBS 04)"), alias, element
            symbol or acronym.
        density: density in g/cm³; None takes the compendium's density.

    Returns:
        The material, with mass fractions (elements of natural composition as
        element symbols, enriched elements as nuclides).

    Raises:
        KeyError: an unknown name; the message lists the closest names.
        ValueError: a density that is not a positive finite number.
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    key = _lookup_name(name)
    if key is None:
        raise KeyError(_unknown_message(name))
    entry = _compendium()[key]
    rho = float(entry["Density"]) if density is None else float(density)
    if not (rho > 0 and math.isfinite(rho)):
        raise ValueError(f"density must be a positive number of g/cm³, got {density!r}")
    return korvane_core.Material(_composition(entry), rho, "mass")
