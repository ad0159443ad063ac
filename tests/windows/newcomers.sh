#!/bin/bash
# Processes born during a run of the Windows exe, under Wine:
#   newcomers.sh COREPEN_EXE WIN_HELPER_EXE LOAD RUNS
# LOAD is "spawner" (a process starting a child every 10 to 50 ms, each
# living 2 s) or "chains" (three chains of processes, each link waiting 20
# ms, starting the next and ending). Runs the exe RUNS times, alternating
# between processor 0 and processor 1, and after each run checks through
# the Windows API that every process of the prefix is on the mask. Prints
# the runs that left one off and how long the runs took; status 1 if any.
# WINEPREFIX names a throwaway prefix made for it: the exe can reach nothing
# but that prefix's Windows processes.
set -u -o pipefail
corepen=$1 helper=$2 load=$3 runs=$4
: "${WINEPREFIX:?the tests make a prefix of their own}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
tag=corepen-newcomers-$$-$RANDOM
# A link of a chain may be starting the next one as it is killed, and a
# process being born may not show its command line yet: kill until nothing
# with the tag is seen for half a second.
stop() {
  local quiet=0
  while (( quiet < 5 )); do
    if pkill -9 -f "$tag" 2>/dev/null; then quiet=0; else quiet=$((quiet + 1)); fi
    sleep 0.1
  done
}
trap stop EXIT

# Twelve idle processes of twenty threads each, started first: the run
# works through them before it reaches the load. None keeps this script's
# output open: whoever reads it would wait for them.
for idle in $(seq 12); do wine "$helper" spawn 20 "$tag" >/dev/null 2>&1; done
case $load in
  spawner) wine "$helper" spawner "$tag" >/dev/null 2>&1 ;;
  chains) for chain in 1 2 3; do wine "$helper" chain "$tag" >/dev/null 2>&1; done ;;
  *) echo "unknown load $load"; exit 2 ;;
esac
sleep 1
off=0 longest=0
for ((i = 0; i < runs; i++)); do
  cpu=$((i % 2)) mask=$((i % 2 + 1))
  start=$(date +%s%N)
  wine "$corepen" $cpu >/dev/null
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  (( took > longest )) && longest=$took
  if ! left=$(wine "$helper" check $mask | tr -d '\r'); then
    off=$((off + 1))
    echo "run $i ($took ms):"$'\n'"$left"
  fi
done
echo "$load: $runs runs, $off left a process off the mask, longest $longest ms"
[ "$off" -eq 0 ]
