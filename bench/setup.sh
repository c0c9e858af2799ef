#!/bin/sh
# Installs what the benchmark needs when it is missing (Debian packages):
# the peer duplicate finders, hyperfine, /usr/bin/time, Google Benchmark
# for the micro-benchmarks, python3 for the scripts, and the build's own.
set -e
cd "$(dirname "$0")/.."
exec sh tools/setup.sh fdupes jdupes rdfind duff rmlint hyperfine time libbenchmark-dev python3 util-linux
