#!/usr/bin/env bash
# Runs under `xvfb-run -a`: starts the real quillon executable, waits for its
# page to load, hides its window, launches a second copy (which must hand over
# and exit 0), and checks that the first window is shown and focused again.
# Then closes the window, which must end the first process with status 0.
set -euo pipefail
bin="$1"
title="Veltrin Quillon Legacy"

work=$(mktemp -d)
first_pid=""
cleanup() {
  if [ -n "$first_pid" ] && kill -0 "$first_pid" 2>/dev/null; then kill -KILL "$first_pid" || true; fi
  # The page's helper processes may still be writing their caches as they end.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" 2>/dev/null || true; }
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- first copy's stderr:" >&2
  cat "$work/first.err" >&2 || true
  exit 1
}
# Wait up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

mkdir -p "$work/config" "$work/runtime" "$work/data" "$work/cache"
chmod 700 "$work/runtime"
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work"
# Root's configuration folder is its account's whatever the environment says,
# and one running copy holds a folder: as root both copies get a profile of
# the test's own.
if [ "$(id -u)" = 0 ]; then export VELTRIN_QUILLON_PROFILE="$work/profile"; else unset VELTRIN_QUILLON_PROFILE; fi

"$bin/veltrin-quillon" 2>"$work/first.err" &
first_pid=$!

wait_for 600 grep -q "окно main: страница загружена: veltrin://app/quillon.html" "$work/first.err" ||
  fail "the page did not load"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} окно main: страница загружена' "$work/first.err" ||
  fail "the load line carries no date"

win=$(xdotool search --onlyvisible --name "^${title}\$" | head -1)
[ -n "$win" ] || fail "no visible window titled $title"
geometry=$(xdotool getwindowgeometry "$win")
echo "$geometry" | grep -q "Geometry: 1120x740" || fail "window size: $geometry"

# Hide the window and take the focus away from it.
xdotool windowunmap --sync "$win"
if xdotool search --onlyvisible --name "^${title}\$" >/dev/null 2>&1; then fail "the window is still visible"; fi

set +e
timeout 60 "$bin/veltrin-quillon" 2>"$work/second.err"
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$work/second.err" >&2; fail "the second launch ended with $status"; }
[ ! -s "$work/second.err" ] || { cat "$work/second.err" >&2; fail "the second launch wrote to stderr"; }
grep -c "страница загружена" "$work/first.err" | grep -qx 1 || fail "the page was loaded again"

wait_for 100 xdotool search --onlyvisible --name "^${title}\$" || fail "the window was not shown again"
focused() { [ "$(xdotool getwindowfocus)" = "$win" ]; }
wait_for 100 focused || fail "the window has no focus: $(xdotool getwindowfocus) instead of $win"
kill -0 "$first_pid" || fail "the first copy ended"
# Every file of the page (scripts, styles, fonts, marks) came from the
# embedded tree: the shell logs any that failed.
if grep -q "не загружен" "$work/first.err"; then fail "a file of the page did not load"; fi

# Closing the window ends the program.
"$bin/close_window" "$win"
set +e
wait_for 100 bash -c "! kill -0 $first_pid"
wait "$first_pid"
status=$?
set -e
first_pid=""
[ "$status" -eq 0 ] || fail "closing the window ended the program with $status"
echo "window test passed"
