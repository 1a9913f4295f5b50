#!/bin/sh
# with-keyring.sh CMD [ARGS...]: runs CMD in a private D-Bus session with a throw-away, unlocked
# GNOME Keyring, then stops both. Nothing touches the user's session bus or keyring: the keyring
# file and the control socket live in a temporary directory that is removed afterwards, and no
# display is passed on, so no keyring prompt can appear (and hang). Exit code: CMD's.
set -eu
tmp=$(mktemp -d)
bus_pid=
keyring_pid=
cleanup() {
  for pid in $keyring_pid $bus_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $keyring_pid $bus_pid; do   # wait (at most 2 s each) until they are gone
    i=0; while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 40 ]; do i=$((i + 1)); sleep 0.05; done
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -m 700 "$tmp/run" "$tmp/data" "$tmp/config"
export XDG_RUNTIME_DIR="$tmp/run" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config"
unset DISPLAY WAYLAND_DISPLAY
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 3>"$tmp/addr" 4>"$tmp/pid" 2>/dev/null
bus_pid=$(cat "$tmp/pid")
DBUS_SESSION_BUS_ADDRESS=$(cat "$tmp/addr")
export DBUS_SESSION_BUS_ADDRESS
# The password must not be empty, or no login keyring is created.
printf 'throw-away' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i + 1))
  if [ "$i" -ge 100 ]; then echo "with-keyring.sh: the secret service did not start" >&2; exit 1; fi
  sleep 0.05
done
# The daemon forked away from us; ask the bus for its process ID so that it is stopped by ID too.
keyring_pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
  awk '/uint32/ { print $2 }')
export HUSHWREN_PRIVATE_KEYRING=1
set +e
"$@"
rc=$?
exit $rc
