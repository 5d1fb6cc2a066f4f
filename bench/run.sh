#!/usr/bin/env bash
# The extraction benchmark in one command: builds the workloads (once; they are kept in the work
# directory) and prints the table of bench/run_bench.py.
#   bench/run.sh [build-dir] [work-dir] [runs] [other-build-dir]
# Defaults: build/release, build/bench-work, 5 runs; a fourth argument adds that build's unres as
# one more tool (for example one configured with -DUNRES_INFLATE=libdeflate). Needs unzip, zip, bsdtar (libarchive-tools),
# 7zz (7zip), tar, strace and python3; about 3 GB free in the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=${2:-build/bench-work}
runs=${3:-5}
for tool in unzip zip bsdtar 7zz tar strace python3; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 2; }
done
bench/make_workloads.sh "$build" "$work"
python3 bench/run_bench.py "$build" "$work" --runs "$runs" ${4:+--other-unres "$4"}
