#!/bin/sh
# Installs the packages, builds Corvantel and its tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCV_SANITIZE=ON -DCV_BUILD_TESTS=ON
cmake --build build-test
cd build-test
ctest --output-on-failure --timeout 600 -j "$(nproc)"

# The libFuzzer targets: built with clang and run briefly, so that they keep
# building and a crash on inputs they find quickly fails the run.
cd ..
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCV_BUILD_FUZZ=ON -DCV_BUILD_TESTS=OFF
cmake --build build-fuzz --target fuzzers
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  corpus=$(mktemp -d)
  "$target" -max_total_time=10 -rss_limit_mb=4096 "$corpus"
  rm -rf "$corpus"
done
