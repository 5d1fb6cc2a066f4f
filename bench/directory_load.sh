#!/usr/bin/env bash
# Directory loading: 1,000,000 entries with 40-character names (about 110 MB of directory). Prints
# the wall time of a load-only run and its read system calls against the 32 KiB-per-call bound.
#   bench/directory_load.sh [build-dir]
set -euo pipefail
build=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/bench/make_bench_archive" directory 1000000 40 "$work/dir.res"
size=$(stat -c %s "$work/dir.res")
cd "$work"
best=
for run in 1 2 3 4 5; do
  start=$(date +%s.%N)
  "$OLDPWD/$build/unres" dir.res > report.txt
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
done
echo "report: $(tr '\n' '|' < report.txt)"
echo "archive bytes: $size"
echo "best wall time of 5 runs: ${best} s"
reads=$(strace -f -c -e trace=read,pread64 "$OLDPWD/$build/unres" dir.res 2>&1 >/dev/null |
        awk '$NF=="pread64" || $NF=="read" {n+=$4} END {print n+0}')
echo "read system calls: $reads (bound: $((size / 32768)) + a few)"
