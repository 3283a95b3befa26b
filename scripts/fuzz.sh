#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/, clang with libFuzzer, ASan and UBSan) in build-fuzz/ and runs each one for
# SECONDS (default 5) on a copy of its seed corpus. Fails when a target crashes, leaks, hangs or breaks one of its
# checks; the input that did it is kept in build-fuzz/fuzz-runs/<target>/findings/ with the target's log.
#   bash scripts/fuzz.sh        the short run of scripts/test.sh
#   bash scripts/fuzz.sh 600    the longer run, ten minutes per target
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-5}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Fuzz -DDADOSBRUTOS_FUZZ=ON -DDADOSBRUTOS_TESTS=OFF \
  -DDADOSBRUTOS_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz

status=0
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  work=build-fuzz/fuzz-runs/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  cp fuzz/corpus/"$name"/* "$work/corpus/"
  if build-fuzz/fuzz/"${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -artifact_prefix="$work/findings/" "$work/corpus" >"$work/log" 2>&1; then
    echo "fuzz $name: $(grep -o 'Done [0-9]* runs' "$work/log" | tail -n 1) in ${seconds} s"
  else
    echo "fuzz $name: FAILED (input and log in $work)"
    grep -E "ERROR:|SUMMARY:|fuzz check failed|runtime error|terminate called|what\(\)|#[0-9]+ .*(/src/|/fuzz/)" \
      "$work/log" | head -n 30 || true
    status=1
  fi
done
exit $status
