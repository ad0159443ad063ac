#!/bin/sh
# Builds the Debian package of the Linux tool and the ZIP of the Windows exe,
# from the tool alone (no tests), into build/package-linux/packages and
# build/package-windows/packages. Run scripts/install-deps.sh first for the
# toolchains.
set -eu
cd "$(dirname "$0")/.."
. scripts/release-epoch.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A step's output goes to the log; a failed step shows its end.
step() {
  "$@" >"$log" 2>&1 || { tail -40 "$log"; echo "failed: $*" >&2; exit 1; }
}
for preset in linux windows; do
  step cmake --preset "package-$preset"
  step cmake --build --preset "package-$preset"
  step cpack --preset "$preset"
  grep -h "package: .* generated" "$log" || true
done
