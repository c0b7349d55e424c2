#!/usr/bin/env bash
# Builds the Debian package and the Windows zip from a clean build of the
# tool alone, installing what that needs (dpkg-dev, the 32-bit MinGW
# compiler), and prints where they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tool
missing=()
for package in dpkg-dev g++-mingw-w64-i686; do
  dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DUNCLASH_TESTS=OFF > /dev/null
cmake --build build-package -j"$(nproc)" > /dev/null
(cd build-package && cpack -G DEB > /dev/null)
cmake -S . -B build-package-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake -DCMAKE_BUILD_TYPE=Release \
  -DUNCLASH_TESTS=OFF > /dev/null
cmake --build build-package-win -j"$(nproc)" > /dev/null
(cd build-package-win && cpack -G ZIP > /dev/null)
ls -1 build-package/unclash_*.deb build-package-win/unclash-*-windows-i686.zip
