#!/bin/bash
# Mutation test of the Linux layer's policy: makes each fault that
# tests/mutations.txt lists, one at a time, rebuilds the unit tests and runs
# them; every fault must make them fail. Prints one line a fault and the
# count of those the tests missed; status 1 if any. After a build of the
# linux preset:
#   tests/mutate.sh build/linux
set -u -o pipefail
cd "$(dirname "$0")/.."
build=$1
list=tests/mutations.txt
file= why= find= total=0 missed=0
# The file back as it was, and newer than what the mutated one built.
restore() { [ -n "$file" ] && [ -f "$file.unmutated" ] && mv "$file.unmutated" "$file" && touch "$file"; }
trap restore EXIT

# mutate FILE FIND REPLACE: the one line holding FIND gets REPLACE in its
# stead; false unless FIND is there exactly once.
mutate() {
  [ "$(grep -cF -- "$2" "$1")" -eq 1 ] || return 1
  cp "$1" "$1.unmutated"
  FIND=$2 REPLACE=$3 perl -pi -e 's/\Q$ENV{FIND}\E/$ENV{REPLACE}/' "$1"
}

try() {  # WHY FILE FIND REPLACE
  total=$((total + 1))
  if ! mutate "$2" "$3" "$4"; then
    echo "NOT FOUND  $1 ($2)"; missed=$((missed + 1)); return
  fi
  if ! ninja -C "$build" corepen_engine_tests corepen_unit_tests >/dev/null 2>&1; then
    echo "NO BUILD   $1"; missed=$((missed + 1))
  elif ctest --test-dir "$build" -L unit >/dev/null 2>&1; then
    echo "MISSED     $1"; missed=$((missed + 1))
  else
    echo "caught     $1"
  fi
  restore
  file=
}

while IFS= read -r line; do
  case $line in
    '#'*) why=${line#'# '} ;;
    '@ '*) file=${line#'@ '} ;;
    '- '*) find=${line#'- '} ;;
    '+ '*) try "$why" "$file" "$find" "${line#'+ '}" ;;
  esac
done <"$list"
ninja -C "$build" corepen_engine_tests corepen_unit_tests >/dev/null 2>&1
echo "$((total - missed)) of $total faults caught"
[ "$missed" -eq 0 ]
