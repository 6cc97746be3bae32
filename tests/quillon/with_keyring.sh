#!/bin/sh
# Runs a command inside the current (private) D-Bus session with a fresh,
# unlocked gnome-keyring in a throw-away home folder.
set -eu
HOME=$(mktemp -d)
XDG_DATA_HOME="$HOME/.local/share"
XDG_RUNTIME_DIR=$(mktemp -d)
export HOME XDG_DATA_HOME XDG_RUNTIME_DIR
trap 'rm -rf "$HOME" "$XDG_RUNTIME_DIR"' EXIT
eval "$(printf 'test\n' | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
