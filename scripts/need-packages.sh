# Sourced by the set-up commands (scripts/build, scripts/test-all):
#   need_packages <package>...
# makes sure these Debian packages are installed. Run as root, it adds any architecture that a
# package names (wine32:i386), runs apt-get update and installs the packages that are missing; run
# as another user with a package missing, it prints the exact command to run as root and exits 1.
# Off Debian (no dpkg-query or apt-get) it names the packages and carries on.

# A package without an architecture is the native one (or an architecture-independent one): with
# zlib1g-dev:i386 installed beside it, dpkg-query lists both for zlib1g-dev.
package_installed() {
  local want=${1##*:}
  [[ $1 == *:* ]] || want=$(dpkg --print-architecture)
  dpkg-query -W -f '${Status} ${Architecture}\n' "$1" 2>/dev/null |
    grep -Eqx "install ok installed ($want|all)"
}

need_packages() {
  if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
    echo "${0##*/}: no dpkg-query or apt-get here; this needs the equivalents of the Debian packages: $*" >&2
    return 0
  fi
  local package arch missing=() arches=()
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
    case $package in
      *:*)
        arch=${package##*:}
        if [ "$arch" != "$(dpkg --print-architecture)" ] &&
          ! dpkg --print-foreign-architectures | grep -x "$arch" >/dev/null &&
          [[ " ${arches[*]} " != *" $arch "* ]]; then
          arches+=("$arch")
        fi
        ;;
    esac
  done
  [ ${#missing[@]} != 0 ] || return 0

  local add=""
  for arch in "${arches[@]}"; do
    add+="dpkg --add-architecture $arch && "
  done
  if [ "$(id -u)" != 0 ]; then
    echo "${0##*/}: missing Debian packages: ${missing[*]}" >&2
    echo "Run as root, then run $0 again:" >&2
    echo "  ${add}apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "==> installing ${missing[*]}"
  for arch in "${arches[@]}"; do
    dpkg --add-architecture "$arch"
  done
  DEBIAN_FRONTEND=noninteractive apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
