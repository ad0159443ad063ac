#!/bin/sh
# Stress harness for a moving machine: for each load, in a fresh PID
# namespace of its own, runs Corepen RUNS times, alternating between
# processor 0 and processor 1, and counts the runs after which any thread
# in the namespace is off the mask (but those of a process that puts
# itself back on every processor, by design; with it, every thread is put
# back on both processors before each run), with the median and longest
# run; the threads a run left off go to standard error. The wrapping load
# is everything at once with the pids set to wrap around early in each run.
# As root, after a build:
#   tests/stress.sh [--explain] [--one] BUILD_DIR [RUNS] [LOAD...]
# With --explain it runs the build that explains a run (corepen_explaining
# of the linux preset, or corepen of the linux-explain one), and a run that
# left a thread off has its decisions follow the threads. With --one the
# namespace is a cpuset of processor 0 alone, and every run is to it.
set -eu
explain= one=
while :; do
  case ${1:-} in
    --explain) explain=1; shift ;;
    --one) one=1; shift ;;
    *) break ;;
  esac
done
build=$(cd "$1" && pwd) runs=${2:-30}
shift $(( $# > 1 ? 2 : 1 ))
corepen=$build/corepen
[ -n "$explain" ] && [ -x "$build/corepen_explaining" ] && corepen=$build/corepen_explaining
[ "$#" -gt 0 ] || set -- pchain200 pchain2000 spawner shell everything wrapping resetter execer cgroups pulsers starved
inside=
[ -n "$one" ] && inside="$build/thread_helper cpuset 0"
for load in "$@"; do
  result=$($inside unshare --pid --fork --mount-proc --kill-child /bin/sh -c '
    helper=$0/thread_helper corepen=$3 runs=$1 load=$2 explain=$4 one=$5 aside= back= wrap=
    decisions=$(mktemp) times=$(mktemp)
    shell() { (while :; do sleep 1 & done) >/dev/null 2>&1 & }
    case $load in
      pchain200) $helper idle 300; $helper pchain 200 >/dev/null ;;
      pchain2000) $helper idle 300; $helper pchain 2000 >/dev/null ;;
      spawner) $helper idle 300; $helper pspawner 200 1000000 300 >/dev/null ;;
      shell) $helper idle 300; shell ;;
      everything|wrapping)
        $helper idle 3000; $helper pchain 200 >/dev/null; $helper pchain 2000 >/dev/null
        $helper pspawner 200 1000000 300 >/dev/null; shell
        [ "$load" = wrapping ] && wrap=$(($(cat /proc/sys/kernel/pid_max) - 300)) ;;
      resetter) $helper idle 300; $helper pchain 200 >/dev/null; $helper spawn 3 chain >/dev/null
                shell; aside=$($helper resetter 200); back=1 ;;
      execer) $helper execer 300 100 >/dev/null ;;
      cgroups) i=0; while [ $i -lt 20 ]; do $helper spawn 2 chain >/dev/null; i=$((i+1)); done
               $helper cgmover 200 >/dev/null ;;
      pulsers) i=0; while [ $i -lt 20 ]; do $helper pulser 100 >/dev/null; i=$((i+1)); done
               $helper execer 300 100 >/dev/null; $helper cgmover 200 >/dev/null ;;
      starved) for l in 1 2 3; do (while :; do :; done) & done
               $helper readers 4 1024 >/dev/null; $helper rspawner 1000 1024 >/dev/null ;;
      *) echo "unknown load $load" >&2; exit 2 ;;
    esac
    sleep 0.3
    off=0 i=0
    while [ $i -lt $runs ]; do
      cpu=$((i % 2)) mask=$((i % 2 + 1))
      [ -n "$one" ] && cpu=0 mask=1
      [ -n "$back" ] && $corepen 0 1 >/dev/null
      [ -n "$wrap" ] && echo $wrap >/proc/sys/kernel/ns_last_pid
      start=$(date +%s%N)
      $corepen $cpu 2>"$decisions"
      took=$(( ($(date +%s%N) - start) / 1000000 ))
      echo $took >>"$times"
      if ! left=$($helper check $mask $aside); then
        off=$((off + 1))
        echo "$left" | head -3 | sed "s/^/  run $i ($took ms): /" >&2
        [ -n "$explain" ] && sed "s/^/    /" "$decisions" >&2
      fi
      i=$((i + 1))
    done
    median=$(sort -n "$times" | sed -n "$(( (runs + 1) / 2 ))p")
    longest=$(sort -n "$times" | tail -1)
    rm -f "$decisions" "$times"
    echo "$off $median $longest"' "$build" "$runs" "$load" "$corepen" "$explain" "$one")
  echo "$result" | {
    read -r off median longest
    echo "$load: $runs runs, $off left a thread off the mask, median $median ms, longest $longest ms"
  }
done
