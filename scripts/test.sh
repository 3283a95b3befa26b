#!/usr/bin/env bash
# Installs what is missing, builds the release and the sanitizer builds, runs the whole test suite on both, then
# each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DDADOSBRUTOS_SANITIZE=OFF >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDADOSBRUTOS_SANITIZE=ON -DDADOSBRUTOS_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== release build"
ctest --test-dir build --output-on-failure -j 2 || status=1
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ctest --test-dir build-asan --output-on-failure -j 2 || status=1
echo "== fuzz targets, a few seconds each (the longer run: bash scripts/fuzz.sh 600)"
bash scripts/fuzz.sh || status=1
exit $status
