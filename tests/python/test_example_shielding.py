"""examples/shielding.py runs and says where its doses are: the distance of
the detector, the shield, the unit for the stated activity, the void layer
out to the detector; its plot goes under plots/ of the working folder."""
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "shielding.py"


def test_shielding_example(tmp_path):
    out = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    # Three cases, each with its shield, the void to the detector 2 m out,
    # and a dose rate in µSv/h for the activity stated.
    assert text.count("detector: 200 cm from the source, AP geometry") == 3
    for shield in ("5 cm lead (11.35 g/cm³), then 195 cm of void (Layer(195)) to the detector",
                   "60 cm concrete (2.35 g/cm³), then 140 cm of void (Layer(140)) to the detector",
                   "30 cm water (1 g/cm³) + 100 cm concrete (2.35 g/cm³), then 70 cm of void"):
        assert f"shield:   {shield}" in text
    for activity in ("1 GBq of Cs-137", "1 Ci = 37 GBq of Co-60", "a 1e10 n/s generator"):
        assert re.search(rf"dose rate [0-9.e+-]+ µSv/h for {re.escape(activity)}", text), activity
    # Cs-137: 1 GBq at 2 m behind 5 cm of lead, uncollided. Unshielded, the
    # dose rate is about 20 µSv/h (air-kerma rate constant about
    # 0.08 mGy m²/(GBq h)); 5 cm of lead (mu/rho 0.110 cm²/g at 662 keV)
    # leaves a few 1e-3 of it: some hundredths of a µSv/h.
    cs = float(re.search(r"dose rate ([0-9.e+-]+) µSv/h for 1 GBq of Cs-137", text).group(1))
    assert 0.02 < cs < 0.1
    # Co-60 behind 60 cm of the standard's concrete gets the G-P factor of
    # concrete (about 12.6 at 7.9 mfp of 1.25 MeV), not B = 1 + tau (8.9)
    b = float(re.search(r"with G-P build-up \(concrete\): B = ([0-9.]+)", text).group(1))
    assert 10 < b < 16

    written = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*"))
    if importlib.util.find_spec("matplotlib") is None:
        assert "matplotlib not installed: no plot" in text
        assert written == []
    else:
        assert written == ["plots", "plots/dose_vs_thickness.png"]
        assert "plot written to plots/dose_vs_thickness.png" in text
