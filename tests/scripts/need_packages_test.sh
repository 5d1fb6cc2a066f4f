#!/usr/bin/env bash
# scripts/need-packages.sh against stand-ins for dpkg, dpkg-query, apt-get and id: a package counts
# as installed in its native (or no) architecture, also when another architecture's copy sits
# beside it, and a user who is not root is told the command for what is really missing.
set -euo pipefail
source_dir=$1
bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
cat >"$bin/dpkg" <<'STUB'
#!/bin/sh
case $1 in --print-architecture) echo amd64 ;; --print-foreign-architectures) echo i386 ;; esac
STUB
# Installed: zlib1g-dev for amd64 and i386, googletest (all), wine32:i386; only-i386 for i386.
cat >"$bin/dpkg-query" <<'STUB'
#!/bin/sh
# dpkg-query -W -f FORMAT NAME, for the ${Status} and ${Architecture} fields and \n.
format=$3 name=$4
show() {
  for arch; do
    line=$(printf '%s' "$format" | sed "s/\${Status}/install ok installed/; s/\${Architecture}/$arch/")
    printf "$line"
  done
}
case $name in
  zlib1g-dev) show amd64 i386 ;;
  zlib1g-dev:i386 | wine32:i386 | only-i386 | only-i386:i386) show i386 ;;
  googletest) show all ;;
  *) echo "dpkg-query: no packages found matching $name" >&2; exit 1 ;;
esac
STUB
printf '#!/bin/sh\necho 1000\n' >"$bin/id"
printf '#!/bin/sh\necho apt-get must not run >&2; exit 2\n' >"$bin/apt-get"
chmod +x "$bin"/*
export PATH="$bin:$PATH"

check() {  # expected status, expected missing list ("" for none), packages...
  local want=$1 missing=$2 status=0 err
  shift 2
  err=$(bash -c 'source "$0/scripts/need-packages.sh"; need_packages "$@"' "$source_dir" "$@" 2>&1) ||
    status=$?
  if [ "$status" != "$want" ]; then
    echo "need_packages $*: status $status, expected $want: $err" >&2
    exit 1
  fi
  if [ -n "$missing" ] && [[ $err != *"missing Debian packages: $missing"* ]]; then
    echo "need_packages $*: expected 'missing Debian packages: $missing', got: $err" >&2
    exit 1
  fi
}
check 0 "" zlib1g-dev zlib1g-dev:i386 googletest wine32:i386
check 1 "only-i386 absent" zlib1g-dev only-i386 absent wine32:i386
check 1 "absent:i386" absent:i386 googletest
echo "need-packages: ok"
