#!/bin/sh
# Builds sorv (Release) into build/sorv.
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DSORV_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target sorv >/dev/null
