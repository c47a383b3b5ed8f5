"""``python -m korvane``: the korvane command line (see korvane.cli)."""

import sys

from korvane.cli import main

sys.exit(main())
