#!/usr/bin/env bash
# The extraction benchmark in one command: builds the workloads (once; they are kept in the work
# directory) and prints the tables of bench/run_bench.py (see bench/README.md).
#   bench/run.sh [build-dir] [work-dir] [runs] [other-build-dir] [--option ...]
# Defaults: build/release, build/bench-work, 5 runs; a fourth argument adds that build's unres as
# one more tool (for example one configured with -DUNRES_INFLATE=libdeflate, or the build under
# test), and the targets are then measured for it. Arguments from the first one that starts with
# "--" on go to bench/run_bench.py (--other-label, --pinned, --pin-cpu, --max-load, ...).
# Needs unzip, zip, bsdtar (libarchive-tools), 7zz (7zip), tar, taskset, GNU time, strace and
# python3; about 3 GB free in the work directory.
set -euo pipefail
cd "$(dirname "$0")/.."
positional=()
while [ $# -gt 0 ] && [[ $1 != --* ]]; do positional+=("$1"); shift; done
build=${positional[0]:-build/release}
work=${positional[1]:-build/bench-work}
runs=${positional[2]:-5}
other=${positional[3]:-}
for tool in unzip zip bsdtar 7zz tar taskset strace python3; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time (GNU time) is needed" >&2; exit 2; }
bench/make_workloads.sh "$build" "$work"
python3 bench/run_bench.py "$build" "$work" --runs "$runs" ${other:+--other-unres "$other"} "$@"
