#!/bin/sh
# Installs, from Debian's packages, what building and testing Corepen takes:
#   install-deps.sh          everything: the Linux tool, the Windows exe (with
#                            the i386 architecture added, for Wine's 32-bit
#                            part), the tests and the package checks
#   install-deps.sh --demo   only what building the Linux tool takes
# What is installed already is left as it is: with everything there, it
# changes nothing and fetches nothing.
set -eu
[ "$(id -u)" -eq 0 ] || { echo "run as root: it installs packages with apt-get" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
packages="cmake ninja-build gcc g++ make util-linux procps"
if [ "${1:-}" != --demo ]; then
  packages="$packages googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev dpkg-dev
    unzip lintian mandoc gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
    g++-mingw-w64-x86-64-posix wine wine32 wine64"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
fi
missing=
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing="$missing $package"
done
[ -n "$missing" ] || exit 0
echo "installing:$missing"
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null
