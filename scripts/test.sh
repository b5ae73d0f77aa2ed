#!/bin/bash
# Installs the packages, builds Corvantel and its tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCV_SANITIZE=ON -DCV_BUILD_TESTS=ON
cmake --build build-test
cd build-test
ctest --output-on-failure --timeout 600 -j "$(nproc)"

# The libFuzzer targets: built with clang and run briefly on their seed
# corpora (fuzz/corpus/<target>, copied so that the run does not grow the
# checked-in one) with their dictionaries, so that they keep building, keep
# reaching past their gates, and a finding fails the run. A failing run
# leaves its folder, with the input that failed, and names it.
cd ..
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCV_BUILD_FUZZ=ON -DCV_BUILD_TESTS=OFF
cmake --build build-fuzz --target fuzzers
# Each target runs on one core; as many run at once as there are cores.
fuzz_one() {
  target=$1
  name=${target##*/fuzz_}
  work=$(mktemp -d)
  mkdir "$work/corpus"
  if [ -d "fuzz/corpus/$name" ]; then
    cp "fuzz/corpus/$name"/* "$work/corpus/"
  fi
  set -- -max_total_time=10 -rss_limit_mb=4096 -artifact_prefix="$work/"
  if [ -f "fuzz/dict/$name.dict" ]; then
    set -- "$@" -dict="fuzz/dict/$name.dict"
  fi
  if ! TMPDIR="$work" "$target" "$@" "$work/corpus" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "fuzz target $name failed; its input and corpus are in $work" >&2
    return 1
  fi
  tail -n 1 "$work/log"
  rm -rf "$work"
}
failed=0
running=0
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  fuzz_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
