#!/bin/sh
# Runs a command inside a private D-Bus session with a fresh, unlocked
# gnome-keyring in a throw-away home folder, so nothing touches the user's
# own keyring.
set -eu
if [ -z "${VELTRIN_KEYRING_INNER:-}" ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  mkdir -m 0700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/run" VELTRIN_KEYRING_INNER=1 \
    dbus-run-session -- "$0" "$@"
  exit $?
fi
eval "$(printf 'test\n' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
# The daemon claims its bus name asynchronously; without this wait the bus
# may activate a second, locked daemon for the first request.
gdbus wait --session --timeout 10 org.freedesktop.secrets
"$@"
