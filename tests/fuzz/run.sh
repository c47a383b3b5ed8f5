#!/usr/bin/env bash
# Runs every fuzz target for a bounded time against the importable
# korvane_core (the installed module, or PYTHONPATH's).
#
#   bash tests/fuzz/run.sh            # each target for KORVANE_FUZZ_SECONDS (default 45)
#   bash tests/fuzz/run.sh formula    # only the named targets
#
# Each target starts from its committed corpus (tests/fuzz/corpus/<target>),
# working on a copy so that the repository stays as it is. An input that
# makes a target fail is written to $KORVANE_FUZZ_OUT (default
# build/fuzz/<target>/) and printed; add it under
# tests/fuzz/regressions/<target>/ so that tests/python/test_hardening.py
# replays it in every test run from then on.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${KORVANE_FUZZ_SECONDS:-45}
# A fixed seed keeps CI runs repeatable; set KORVANE_FUZZ_SEED=0 for a random one.
seed=${KORVANE_FUZZ_SEED:-1}
out=${KORVANE_FUZZ_OUT:-$root/build/fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(formula store binding fit)

python3 -c "import atheris" 2>/dev/null || { echo "fuzz: atheris is not installed (pip install atheris)" >&2; exit 1; }

failed=()
for t in "${targets[@]}"; do
  work="$out/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$here/corpus/$t/"* "$work/corpus/" 2>/dev/null || true
  scratch=$(mktemp -d -p /dev/shm korvane-fuzz.XXXXXX 2>/dev/null || mktemp -d)
  start=$(date +%s)
  (cd "$here" && KORVANE_FUZZ_TMP="$scratch" python3 "fuzz_$t.py" -max_total_time="$seconds" -timeout=30 -seed="$seed" \
      -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus") \
      >"$work/log.txt" 2>&1
  rc=$?
  rm -rf "$scratch"
  runs=$(grep -Eo 'Done [0-9]+ runs' "$work/log.txt" | tail -1)
  echo "fuzz $t: exit $rc, ${runs:-no runs}, $(($(date +%s) - start)) s"
  if [ $rc -ne 0 ]; then
    failed+=("$t")
    tail -40 "$work/log.txt"
    echo
    ls -1 "$work/artifacts/"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failing targets: ${failed[*]} (inputs under $out/<target>/artifacts)" >&2
  exit 1
fi
