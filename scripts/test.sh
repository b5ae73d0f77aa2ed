#!/bin/sh
# Installs the packages, builds Corvantel and its tests with AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCV_SANITIZE=ON -DCV_BUILD_TESTS=ON
cmake --build build-test
cd build-test
ctest --output-on-failure --timeout 600 -j "$(nproc)"
