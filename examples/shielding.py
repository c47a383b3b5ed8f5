"""What the module knows about iron: a first look at korvane_core."""
import korvane_core

print("korvane_core exports:", ", ".join(n for n in dir(korvane_core) if not n.startswith("_")))
