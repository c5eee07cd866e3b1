#!/bin/sh
# Runs a test program against a throw-away keyring daemon on a private session bus, with its own
# home so no real keyring is read or written. Usage: run_with_keyring.sh <program> [args...]
set -eu
work=$(mktemp -d "${TMPDIR:-/tmp}/zolv-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -m 0700 "$work/home" "$work/runtime"
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/runtime" \
XDG_CONFIG_HOME="$work/home/.config" \
  dbus-run-session -- sh -c '
    printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@"
