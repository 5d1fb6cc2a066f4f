#!/usr/bin/env bash
# Builds the extraction workloads from files already on this machine, each packed five ways: our
# archives with every entry zlib level 6 (res-zlib.res) and every entry stored (res-stored.res),
# ZIP deflated at level 6 (zip-deflate.zip) and stored (zip-stored.zip), and TAR (tree.tar).
#   bench/make_workloads.sh <build-dir> <work-dir>
#   small  20,000 files under 64 KiB (C headers, package documentation, the Python and Perl
#          libraries, CMake modules), copied in a fixed order
#   large  the largest libraries and compilers of 20-110 MB, largest first, until about 200 MB
#   many   the first 5,000 files of small, in 1,000 archives of 5 zlib entries (archives/*.res)
#   dirs   50,000 directories of one small file each
#   flat   200,000 small files in one directory
# A workload whose tree already exists is kept; delete <work-dir>/<name> to rebuild it.
set -euo pipefail
build=$(realpath "${1:?build directory}")
work=$(realpath -m "${2:?work directory}")
maker="$build/bench/make_bench_archive"
[ -x "$maker" ] || { echo "no $maker: build the project first" >&2; exit 2; }
for tool in zip tar; do command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 2; }; done
mkdir -p "$work"

# Names the other tools and our archives all carry unchanged: printable ASCII without '\'.
plain_name() { local LC_ALL=C; [[ $1 != *[![:print:]]* && $1 != *\\* ]]; }

small_sources=(/usr/include /usr/share/doc /usr/lib/python3.11 /usr/share/perl /usr/share/cmake-3.25
               /usr/lib/x86_64-linux-gnu/perl /usr/share/perl5 /usr/lib/python3/dist-packages
               /usr/share/i18n /usr/share/zoneinfo)
large_sources=(/usr/lib/x86_64-linux-gnu /usr/lib/llvm-14/lib /usr/lib/gcc/x86_64-linux-gnu)

make_small() {
  local tree=$1 count=0 want=20000
  mkdir -p "$tree"
  for source in "${small_sources[@]}"; do
    [ -d "$source" ] || continue
    local list=$tree.list
    : > "$list"
    while IFS= read -r -d '' file; do
      plain_name "$file" || continue
      printf '%s\0' "$file" >> "$list"
      count=$((count + 1))
      [ "$count" -lt "$want" ] || break
    done < <(cd "$source" && find . -type f -size -64k -print0 | LC_ALL=C sort -z)
    mkdir -p "$tree/$(basename "$source")"
    tar -C "$source" --null -T "$list" -cf - | tar -C "$tree/$(basename "$source")" -xpf -
    rm -f "$list"
    [ "$count" -lt "$want" ] || break
  done
  [ "$count" -eq "$want" ] || { echo "only $count small files found" >&2; exit 1; }
}

make_large() {
  local tree=$1 total=0
  mkdir -p "$tree"
  while read -r size file; do
    [ "$total" -lt 190000000 ] || break
    cp -p "$file" "$tree/$(basename "$file")"
    total=$((total + size))
  done < <(find "${large_sources[@]}" -xdev -type f -size +20M -size -111M -printf '%s %p\n' |
           sort -k1,1nr -k2)
}

pack() {
  local dir=$1
  (cd "$dir/tree" && rm -f ../*.zip ../*.tar ../*.res &&
   zip -q -r -6 ../zip-deflate.zip . && zip -q -r -0 ../zip-stored.zip . && tar -cf ../tree.tar .)
  "$maker" pack zlib "$dir/tree" "$dir/res-zlib.res" > /dev/null
  "$maker" pack stored "$dir/tree" "$dir/res-stored.res" > /dev/null
}

for name in small large; do
  dir="$work/$name"
  if [ ! -d "$dir/tree" ]; then
    echo "building the $name tree in $dir/tree"
    mkdir -p "$dir"
    rm -rf "$dir/tree.partial"
    "make_$name" "$dir/tree.partial"
    mv "$dir/tree.partial" "$dir/tree"
    rm -f "$dir"/*.zip "$dir"/*.tar "$dir"/*.res
  fi
  if [ ! -f "$dir/res-stored.res" ]; then
    echo "packing $name"
    pack "$dir"
  fi
  files=$(find "$dir/tree" -type f | wc -l)
  bytes=$(find "$dir/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  echo "$name: $files files, $bytes bytes; archives: $(cd "$dir" && ls -1 *.res *.zip *.tar | tr '\n' ' ')"
done

# The many-archives workload, from the small tree.
many="$work/many"
if [ ! -d "$many/tree" ]; then
  echo "building the many-archives workload in $many"
  rm -rf "$many"
  mkdir -p "$many"
  "$maker" split "$work/small/tree" 1000 5 "$many/archives" "$many/tree.partial" > /dev/null
  mv "$many/tree.partial" "$many/tree"
fi
echo "many: $(find "$many/tree" -type f | wc -l) files in $(ls "$many/archives" | wc -l) archives"

# The CJK-names workload: 20,000 files of one byte in one directory, 音声/<one CJK character>.ogg
# (U+4E00 on), stored: names that differ only beyond ASCII and share their ASCII ends.
cjk="$work/cjk"
if [ ! -f "$cjk/res-stored.res" ]; then
  echo "building the CJK-names workload in $cjk"
  rm -rf "$cjk"
  mkdir -p "$cjk/tree.partial/音声"
  python3 -c 'import sys
for i in range(20000):
    open(f"{sys.argv[1]}/{chr(0x4E00 + i)}.ogg", "wb").write(b"x")' "$cjk/tree.partial/音声"
  mv "$cjk/tree.partial" "$cjk/tree"
  "$maker" pack stored "$cjk/tree" "$cjk/res-stored.res" > /dev/null
fi
echo "cjk: $(find "$cjk/tree" -type f | wc -l) files"

# Workloads of many directories and of one large directory: "dirs", 50,000 directories of one
# small file each (d00000/f.txt, ...), and "flat", 200,000 small files in one directory
# (flat/000000.txt, ...); each file a few lines of text of its own.
make_spread() {
  python3 - "$@" <<'PYTHON'
import os, sys
tree, layout = sys.argv[1], sys.argv[2]
count = 50000 if layout == "dirs" else 200000
for i in range(count):
    path = os.path.join(tree, f"d{i:05d}", "f.txt") if layout == "dirs" else \
        os.path.join(tree, "flat", f"{i:06d}.txt")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("".join(f"entry {i}, line {line}: {'x' * (i % 61)}\n" for line in range(i % 17 + 1)))
PYTHON
}
for name in dirs flat; do
  dir="$work/$name"
  if [ ! -d "$dir/tree" ]; then
    echo "building the $name tree in $dir/tree"
    mkdir -p "$dir"
    rm -rf "$dir/tree.partial" "$dir"/*.zip "$dir"/*.tar "$dir"/*.res
    make_spread "$dir/tree.partial" "$name"
    mv "$dir/tree.partial" "$dir/tree"
  fi
  [ -f "$dir/res-stored.res" ] || { echo "packing $name"; pack "$dir"; }
  echo "$name: $(find "$dir/tree" -type f | wc -l) files in $(find "$dir/tree" -type d | wc -l) directories"
done
