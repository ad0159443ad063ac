#!/bin/sh
# Stress harness for processes born during a run: for each population, in a
# fresh PID namespace of its own, runs Corepen RUNS times, alternating
# between processor 0 and processor 1, and counts the runs after which any
# thread in the namespace is off the mask. As root, after a build:
#   tests/stress_newcomers.sh BUILD_DIR [RUNS]
set -eu
build=$(cd "$1" && pwd) runs=${2:-100}
for scenario in \
  "process chain, 200 us lives, behind 300 idle:idle 300:pchain 200" \
  "process chain, 2 ms lives, behind 300 idle:idle 300:pchain 2000" \
  "spawner, a child every 200 us, behind 300 idle:idle 300:pspawner 200 1000000 300" \
  "shell forking sleeps, behind 300 idle:idle 300:shell" \
  "all of them, behind 3000 idle:idle 3000:all"; do
  name=${scenario%%:*} rest=${scenario#*:}
  idle=${rest%%:*} load=${rest#*:}
  off=$(unshare --pid --fork --mount-proc --kill-child /bin/sh -c '
    helper=$0/thread_helper corepen=$0/corepen runs=$1 idle=$2 load=$3
    $helper $idle
    case $load in
      shell) (while :; do sleep 1 & done) >/dev/null 2>&1 & ;;
      all) $helper pchain 200 >/dev/null; $helper pchain 2000 >/dev/null
           $helper pspawner 200 1000000 300 >/dev/null
           (while :; do sleep 1 & done) >/dev/null 2>&1 & ;;
      *) $helper $load >/dev/null ;;
    esac
    sleep 0.3
    off=0 i=0
    while [ $i -lt $runs ]; do
      if [ $((i % 2)) -eq 0 ]; then cpu=0 mask=1; else cpu=1 mask=2; fi
      $corepen $cpu
      $helper check $mask >/dev/null || off=$((off + 1))
      i=$((i + 1))
    done
    echo $off' "$build" "$runs" "$idle" "$load")
  echo "$name: $runs runs, $off left a process or thread off the mask"
done
