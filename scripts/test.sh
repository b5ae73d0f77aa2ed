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
# corpora with their dictionaries (scripts/fuzzrun.sh), so that they keep
# building, keep reaching past their gates, and a finding fails the run.
cd ..
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCV_BUILD_FUZZ=ON -DCV_BUILD_TESTS=OFF
cmake --build build-fuzz --target fuzzers
. ./scripts/fuzzrun.sh
# Each target runs on one core; as many run at once as there are cores.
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
