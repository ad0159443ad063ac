#!/bin/sh
# Builds Corepen and shows what it does, safely: inside a throwaway PID
# namespace it starts three demo processes of several threads, on different
# processors, shows where every thread there may run, runs `corepen` with
# the words given (none: its usage text) and shows the threads again. The
# machine's own processes are out of its reach. As root:
#   scripts/demo.sh 1
set -eu
cd "$(dirname "$0")/.."
log=$(mktemp)
trap 'rm -f "$log"' EXIT
step() {
  "$@" >"$log" 2>&1 || { tail -40 "$log"; echo "failed: $*" >&2; exit 1; }
}
step scripts/install-deps.sh --demo
step cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
step cmake --build build/demo --target corepen thread_helper
exec unshare --pid --fork --mount-proc --kill-child /bin/sh -c '
  corepen=build/demo/corepen helper=build/demo/thread_helper
  online=$(cat /sys/devices/system/cpu/online)
  first=${online%%[-,]*} last=${online##*[-,]}
  echo "This machine offers processors $online."
  $helper spawn 4 >/dev/null
  $helper pin $first $helper spawn 3 >/dev/null
  $helper pin $last $helper spawn 2 >/dev/null
  echo "A new PID namespace: its shell (sh) and three demo processes (thread_helper)."
  echo "Where each of their threads may run, before:"
  $helper show
  echo
  echo "\$ corepen $*"
  $corepen "$@"
  echo "(exit status $?)"
  echo
  echo "After:"
  $helper show
' demo "$@"
