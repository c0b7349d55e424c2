#!/usr/bin/env bash
# Builds the Debian package and the Windows zip from a clean build of the
# tool alone, installing what that needs, and prints where they are.
#   scripts/package.sh        both
#   scripts/package.sh deb    the Debian package alone (needs dpkg-dev)
#   scripts/package.sh zip    the Windows zip alone (needs the 32-bit MinGW compiler)
# What cpack says goes to build-package*/cpack.log, shown only if it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
case "$what" in
  deb) needed=(dpkg-dev) ;;
  zip) needed=(g++-mingw-w64-i686 groff-base) ;;
  all) needed=(dpkg-dev g++-mingw-w64-i686 groff-base) ;;
  *)
    echo "usage: scripts/package.sh [deb|zip]" >&2
    exit 2
    ;;
esac
scripts/install-deps.sh tool
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Runs cpack in build directory $1 for generator $2, its output kept aside.
package() {
  (cd "$1" && cpack -G "$2" > cpack.log 2>&1) || {
    cat "$1/cpack.log" >&2
    exit 1
  }
}

if [ "$what" != zip ]; then
  cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DUNCLASH_TESTS=OFF > /dev/null
  cmake --build build-package -j"$(nproc)" > /dev/null
  package build-package DEB
  ls -1 build-package/unclash_*.deb
fi
if [ "$what" != deb ]; then
  cmake -S . -B build-package-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake -DCMAKE_BUILD_TYPE=Release \
    -DUNCLASH_TESTS=OFF > /dev/null
  cmake --build build-package-win -j"$(nproc)" > /dev/null
  package build-package-win ZIP
  ls -1 build-package-win/unclash-*-windows-i686.zip
fi
