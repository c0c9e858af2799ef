#!/bin/sh
# Builds sorv with its tests into build-test/ and runs every test.
# Arguments are passed on to cmake (e.g. -DSORV_WERROR=ON).
set -e
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORV_TESTS=ON "$@" >/dev/null
cmake --build build-test -j "$(nproc)"
ctest --test-dir build-test --output-on-failure -j "$(nproc)"
