#!/bin/bash
# Runs one window test file the way a fresh desktop session would, sealed off: its own network
# namespace with only loopback up, its own X server (Xvfb), its own session bus with an unlocked
# throw-away keyring, and its own home. Usage: run_in_session.sh <node> <test.mjs> [args...]
# Exits 77 (skipped) without root, which the network namespace needs.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: window tests need root for their own network namespace (unshare -n)"
  exit 77
fi
if [ -z "${ZOLV_IN_NETNS:-}" ]; then
  exec env ZOLV_IN_NETNS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/zolv-window.XXXXXX")
xpid=""
bus_pid=""
keyring_pid=""
cleanup() {
  for p in $keyring_pid $bus_pid $xpid; do kill "$p" 2>/dev/null || true; done
  for p in $keyring_pid $xpid; do wait "$p" 2>/dev/null || true; done
  # A web process may still be finishing its shader cache: try again, and never let the clean-up
  # decide the test's outcome.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.2; done
}
trap cleanup EXIT INT TERM
mkdir -m 0700 "$work/home" "$work/runtime"

# Xvfb picks a free display and writes its number to the pipe once it accepts clients.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -auth /dev/null >"$work/xvfb.log" 2>&1 &
xpid=$!
read -r -t 20 display <&3 || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
exec 3<&-

export DISPLAY=":$display" HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" \
  ZOLV_TEST_WORK="$work" NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY ZOLV_LOG
# The session bus and the keyring daemon are ours to stop, with their output kept away from the
# test's (a daemon still holding it would keep the test runner waiting).
bus=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 </dev/null 2>/dev/null)
DBUS_SESSION_BUS_ADDRESS=$(printf '%s\n' "$bus" | sed -n 1p)
bus_pid=$(printf '%s\n' "$bus" | sed -n 2p)
export DBUS_SESSION_BUS_ADDRESS
printf %s throwaway-password |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring_pid=$!
for _ in $(seq 200); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.05
done
"$@"
