#!/usr/bin/env bash
# Runs the GoogleTest tests of one executable that match a filter side by
# side, each in a process of its own, and prints their outputs one after the
# other in the order GoogleTest lists them. Fails when any of them failed.
# For long tests that share nothing and spend most of their time waiting on
# child processes and the disk (the update install matrix's layouts): side by
# side they take about as long as the longest of them, even on two cores.
#   side_by_side.sh <executable> <gtest filter>
set -uo pipefail
exe=$1 filter=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/veltrin-side-by-side.XXXXXX")
trap 'rm -rf "$out"' EXIT

# --gtest_list_tests prints "Suite." lines and indented test names, each
# optionally followed by a comment ("  # GetParam() = 0").
mapfile -t tests < <("$exe" --gtest_list_tests --gtest_filter="$filter" | awk '
  /^[^ ]/ { suite = $1; next }
  /^  /   { print suite $1 }')
if [ "${#tests[@]}" -eq 0 ]; then
  echo "side_by_side.sh: no test of $exe matches $filter" >&2
  exit 1
fi

pids=()
for i in "${!tests[@]}"; do
  "$exe" --gtest_filter="${tests[$i]}" >"$out/$i.txt" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!tests[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
done
for i in "${!tests[@]}"; do
  cat "$out/$i.txt"
done
if [ "$status" -ne 0 ]; then
  echo "side_by_side.sh: failed:" >&2
  for i in "${!tests[@]}"; do
    grep -q '^\[  PASSED  \] 1 test' "$out/$i.txt" || echo "  ${tests[$i]}" >&2
  done
fi
exit "$status"
