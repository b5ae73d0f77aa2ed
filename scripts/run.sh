#!/bin/sh
# Installs the packages, builds Corvantel and starts it.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_BUILD_TESTS=OFF
cmake --build build
exec ./build/Corvantel "$@"
