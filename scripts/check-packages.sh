#!/bin/sh
# Checks what the packages hold, without running anything from them: the
# .deb is accepted by Debian's own checker, unpacks in a throwaway root with
# the stripped, hardened binary, its manual page, copyright and changelog,
# and asks for nothing beyond the C library; the ZIP holds the exe the
# Windows tests ran, stripped, with its text and its licence.
set -eu
cd "$(dirname "$0")/.."
. scripts/release-epoch.sh
fail() { echo "FAIL: $*"; exit 1; }
deb=$(ls build/package-linux/packages/corepen_*.deb)
zip=$(ls build/package-windows/packages/corepen-*-win32.zip)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package-linux/CMakeCache.txt)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

lintian --fail-on error,warning --no-tag-display-limit "$deb" || fail "lintian on $deb"
dpkg-deb -x "$deb" "$root/deb"
binary=$root/deb/usr/bin/corepen
[ -x "$binary" ] || fail "no /usr/bin/corepen in $deb"
strip -o "$root/built" build/package-linux/corepen
cmp -s "$binary" "$root/built" || fail "the .deb's corepen is not the one built"
readelf -S "$binary" | grep -q '\.debug' && fail "the .deb's corepen is not stripped"
readelf -d "$binary" | grep -q 'BIND_NOW' || fail "the .deb's corepen binds late"
readelf -l "$binary" | grep -q 'GNU_RELRO' || fail "the .deb's corepen has no read-only relocations"
docs=$root/deb/usr/share/doc/corepen
[ -f "$docs/copyright" ] && [ -f "$docs/changelog.gz" ] || fail "no copyright or changelog"
zcat "$root/deb/usr/share/man/man1/corepen.1.gz" | grep -q "corepen $version" ||
  fail "no manual page of $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
extra=$(echo "$depends" | tr ',' '\n' | sed 's/^ *//' | grep -v '^libc6\b' || true)
[ -z "$extra" ] || fail "depends on more than the C library: $depends"
# Into an empty root with a database of its own; the C library is not in it.
mkdir -p "$root/installed" "$root/admin/updates" "$root/admin/info" && touch "$root/admin/status"
dpkg --instdir="$root/installed" --admindir="$root/admin" --log=/dev/null --force-not-root \
  --force-script-chrootless --force-depends -i "$deb" >/dev/null 2>&1 ||
  fail "dpkg cannot install $deb into a throwaway root"
[ -x "$root/installed/usr/bin/corepen" ] || fail "dpkg --root left no corepen"

mkdir "$root/zip" && (cd "$root/zip" && unzip -q "$OLDPWD/$zip")
i686-w64-mingw32-strip -o "$root/tested.exe" build/windows/corepen.exe
cmp -s "$root/zip/corepen.exe" "$root/tested.exe" || fail "the ZIP's exe is not the one tested, stripped"
i686-w64-mingw32-objdump -h "$root/zip/corepen.exe" | grep -q '\.debug' && fail "the ZIP's exe is not stripped"
grep -q "Corepen $version for Windows" "$root/zip/README.txt" || fail "no README.txt of $version in the ZIP"
grep -q "MIT License" "$root/zip/LICENSE.txt" || fail "no licence in the ZIP"
# The version resource, as UTF-16 strings: what Explorer and Task Manager show.
resource=$(strings -e l "$root/zip/corepen.exe")
for field in ProductName Corepen FileDescription FileVersion "$version" LegalCopyright; do
  echo "$resource" | grep -qx -- "$field" || fail "no $field in the exe's version resource"
done
echo "packages hold what they should: $deb ($depends), $zip"
