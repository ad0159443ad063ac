#!/bin/sh
# Builds the Linux tool and runs the benchmark: Corepen against the floor
# and a per-process loop, each population in a throwaway PID namespace; with
# --windows, the Windows exe too, under Wine in a throwaway prefix. As root.
# Writes bench/results.csv and bench/results.svg.
#   scripts/bench.sh [--windows] [bench.py's options...]
set -eu
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
  "$@" >"$log" 2>&1 || { tail -40 "$log"; echo "failed: $*" >&2; exit 1; }
}
windows=
[ "${1:-}" = --windows ] && { windows=1; shift; }
step scripts/install-deps.sh $([ -n "$windows" ] || echo --demo)
command -v python3 >/dev/null && /usr/bin/python3 -c 'import matplotlib' 2>/dev/null ||
  step apt-get install -y -qq --no-install-recommends python3 python3-matplotlib
step cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
step cmake --build build/bench
if [ -n "$windows" ]; then
  step cmake --preset windows
  step cmake --build --preset windows --target corepen win_helper corepen_plain bench_win_floor
  set -- --windows build/windows "$@"
fi
# Debian's own python3, which python3-matplotlib is for.
exec /usr/bin/python3 bench/bench.py build/bench "$@"
