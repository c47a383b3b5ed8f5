#!/usr/bin/env bash
# Release build and the pytest suite on the other supported CPython versions
# (the main run in scripts/test.sh uses the python3 on PATH, 3.11 in CI).
#
# Each version gets its own virtual environment under build/ (build/venv-3.12,
# build/venv-3.13), made on first use and kept; the package is pip-installed
# there with the extras the leg names, then pytest runs against that
# installation.
#
#   bash scripts/test-pythons.sh            # every leg below
#   bash scripts/test-pythons.sh 3.13       # only the named versions
#
# The interpreter of a version X.Y is $KORVANE_PYTHON_X_Y if set, else
# pythonX.Y on PATH, else pyenv's newest X.Y.*. A version without one is
# skipped with a note, unless it is listed in KORVANE_REQUIRE_PYTHONS (as
# .ci/run does), which makes its absence a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Prints the interpreter for version $1, or nothing.
find_python() {
  local v=$1 var="KORVANE_PYTHON_${1/./_}" candidate
  if [ -n "${!var:-}" ]; then
    echo "${!var}"
    return
  fi
  for candidate in "$(command -v "python$v" || true)" \
                   $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$v".*/bin/python 2>/dev/null | sort -V -r); do
    if [ -n "$candidate" ] && "$candidate" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$v'.split('.'))))" 2>/dev/null; then
      echo "$candidate"
      return
    fi
  done
}

required() {
  case " ${KORVANE_REQUIRE_PYTHONS:-} " in *" $1 "*) return 0 ;; esac
  return 1
}

failed=()
summary=()

# leg VERSION EXTRAS: venv, pip install ".[EXTRAS]" (a release build), pytest.
# With the openmc extra, the data tool first builds a tiny OpenMC library (H
# photon, H1 neutron data) into build/openmc-data for the OpenMC tests, which
# run OpenMC with one thread; the venv's bin folder is on PATH for the openmc
# and njoy executables.
leg() {
  local v=$1 extras=$2 py venv start built rc=0
  py=$(find_python "$v")
  if [ -z "$py" ]; then
    if required "$v"; then
      echo "pythons: no Python $v found (set KORVANE_PYTHON_${v/./_})" >&2
      summary+=("$v: no interpreter")
      failed+=("$v")
    else
      echo "pythons: no Python $v found; leg skipped"
      summary+=("$v skipped")
    fi
    return
  fi
  venv=$root/build/venv-$v
  start=$(date +%s)
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check ".[$extras]" || rc=$?
  built=$(date +%s)
  local data=""
  if [ "$rc" -eq 0 ] && [[ ",$extras," == *",openmc,"* ]]; then
    data=$root/build/openmc-data
    PATH="$venv/bin:$PATH" "$venv/bin/korvane-openmc-data" "$data" \
      --photon H --neutron H1 --nucdata "$root/../shared/nucdata" || rc=$?
  fi
  if [ "$rc" -eq 0 ]; then
    (cd tests/python && PATH="$venv/bin:$PATH" OMP_NUM_THREADS=1 KORVANE_OPENMC_DATA="$data" \
        KORVANE_TEST_INSTALLED=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider \
        --rootdir="$root" "$root/tests/python") || rc=$?
  fi
  summary+=("$v: install + build $((built - start)) s, pytest $(($(date +%s) - built)) s, exit $rc")
  [ "$rc" -eq 0 ] || failed+=("$v")
}

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13)
for v in "${versions[@]}"; do
  case $v in
    3.12) leg 3.12 test,openmc ;;  # OpenMC's wheels need 3.12 or newer
    3.13) leg 3.13 test ;;
    *) leg "$v" test ;;
  esac
done

printf 'pythons: %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "pythons: failed on ${failed[*]}" >&2
  exit 1
fi
