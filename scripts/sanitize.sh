#!/usr/bin/env bash
# Builds the module and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (gcc) and runs the whole test suite against that
# build: GoogleTest first, then pytest with the instrumented module.
#
# The Python interpreter itself is not instrumented, so the ASan runtime is
# preloaded into it; leak detection is left to the C++ tests (CPython keeps
# much of its own memory until exit, which LeakSanitizer would report) and to
# tests/python/test_hardening.py, which checks that memory stays flat.
# libstdc++ is preloaded too (see below).
# PYTHONMALLOC=malloc routes every Python object through malloc so that ASan
# sees overruns of the module's own object layouts too.
#
# Environment: KORVANE_SANITIZE_BUILD_DIR (default build/sanitize),
# KORVANE_SANITIZE_PYTEST_ARGS (extra pytest arguments, e.g. "-k hardening").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${KORVANE_SANITIZE_BUILD_DIR:-$root/build/sanitize}

start=$(date +%s)
# -O1 keeps the instrumented tests quick to build and run; float-cast-overflow
# is not part of gcc's -fsanitize=undefined and is added here (a double too
# large for the integer it is cast to is undefined behaviour). Every report
# is fatal.
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow -fno-sanitize-recover=all" \
  -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_TESTS=ON -DKORVANE_BUILD_MODULE=ON >/dev/null
cmake --build "$build" -j2
built=$(date +%s)

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:report_error_type=1"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
# A failing C++ test does not stop the Python run: both report, then the
# script fails.
cpp_rc=0
ctest --test-dir "$build" --output-on-failure -j2 || cpp_rc=$?
cpp_done=$(date +%s)

# libstdc++ is preloaded with the ASan runtime: ASan looks up the real
# __cxa_throw when it starts, and the interpreter itself does not link
# libstdc++, so without it the first C++ exception thrown in the module (a
# std::bad_alloc on its way to becoming MemoryError) stops the process.
preload="$(gcc -print-file-name=libasan.so) $(readlink -f "$(g++ -print-file-name=libstdc++.so)")"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:check_initialization_order=1"
module_dir=$build
cd tests/python
# shellcheck disable=SC2086
py_rc=0
LD_PRELOAD="$preload" PYTHONMALLOC=malloc PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}" \
  KORVANE_SANITIZED=1 \
  python3 -m pytest -q -p no:cacheprovider --rootdir="$root" "$root/tests/python" ${KORVANE_SANITIZE_PYTEST_ARGS:-} \
  || py_rc=$?
end=$(date +%s)

echo "sanitize: build $((built - start)) s, C++ tests $((cpp_done - built)) s, pytest $((end - cpp_done)) s"
if [ "$cpp_rc" -ne 0 ] || [ "$py_rc" -ne 0 ]; then
  echo "sanitize: C++ tests exit $cpp_rc, pytest exit $py_rc" >&2
  exit 1
fi
