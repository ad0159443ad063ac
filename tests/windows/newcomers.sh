#!/bin/bash
# Processes born during a run of the Windows exe, under Wine:
#   newcomers.sh COREPEN_EXE WIN_HELPER_EXE LOAD RUNS [WIN_HELPER64_EXE]
# LOAD is "spawner" (a process starting a child every 10 to 50 ms, each
# living 2 s), "chains" (three chains of processes, each link waiting 20
# ms, starting the next and ending), "loaded" (a busy loop on every
# processor, the spawner and a 64-bit process making a thread every
# millisecond), "loaded-chains" (the same and the three chains) or "many"
# (a process of 640 threads). Runs the
# exe RUNS times, alternating between processor 0 and processor 1, and
# after each run checks through the Windows API that every process of the
# prefix is on the mask. Prints the runs that left one off, and the median
# and longest run; status 1 if any was left off. WINEPREFIX names a
# throwaway prefix made for it: the exe can reach nothing but that prefix's
# Windows processes, and the busy loops are the namespace's own.
set -u -o pipefail
corepen=$1 helper=$2 load=$3 runs=$4 helper64=${5:-}
: "${WINEPREFIX:?the tests make a prefix of their own}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tag=corepen-newcomers-$$-$RANDOM
busy=()
# A link of a chain may be starting the next one as it is killed, and a
# process being born may not show its command line yet: kill until nothing
# with the tag is seen for half a second.
stop() {
  local quiet=0
  ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null
  while (( quiet < 5 )); do
    if pkill -9 -f "$tag" 2>/dev/null; then quiet=0; else quiet=$((quiet + 1)); fi
    sleep 0.1
  done
}
trap stop EXIT

# A helper that cannot start its load fails the case: a run over a
# missing load would prove nothing.
start() { wine "$@" "$tag" >/dev/null 2>&1 || { echo "could not start: $*"; exit 2; }; }

# Twelve idle processes of twenty threads each, started first: the run
# works through them before it reaches the load. None keeps this script's
# output open: whoever reads it would wait for them.
for idle in $(seq 12); do start "$helper" spawn 20; done
chains() { for chain in 1 2 3; do start "$helper" chain; done; }
case $load in
  spawner) start "$helper" spawner ;;
  chains) chains ;;
  loaded|loaded-chains)
    [ -n "$helper64" ] || { echo "the loaded case needs the 64-bit helper"; exit 2; }
    for cpu in $(seq "$(nproc)"); do (exec -a "busy-$tag" sh -c 'while :; do :; done') & busy+=($!); done
    start "$helper" spawner
    [ "$load" = loaded ] || chains
    start "$helper64" threads ;;
  many) start "$helper" spawn 640 ;;
  *) echo "unknown load $load"; exit 2 ;;
esac
sleep 1
off=0 times=()
for ((i = 0; i < runs; i++)); do
  cpu=$((i % 2)) mask=$((i % 2 + 1))
  start=$(date +%s%N)
  wine "$corepen" $cpu >/dev/null
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  times+=("$took")
  if ! left=$(wine "$helper" check $mask | tr -d '\r'); then
    off=$((off + 1))
    echo "run $i ($took ms):"$'\n'"$left"
  fi
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "$load: $runs runs, $off left a process off the mask," \
     "median ${sorted[$(( (runs - 1) / 2 ))]} ms, longest ${sorted[$((runs - 1))]} ms"
[ "$off" -eq 0 ]
