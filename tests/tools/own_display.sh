#!/bin/sh
# Runs a command with a virtual display, a session bus and a loopback-only network of its own.
# The real-window tests hold what cannot be shared (one program instance per session bus, the
# model's fixed local port, the display), so each in its own set can run beside the others.
set -eu
if [ "${1:-}" = --inside ]; then
  shift
elif [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --mount "$0" --inside "$@"
else
  exec unshare --user --map-root-user --net --mount "$0" --inside "$@"
fi

ip link set lo up
# X servers' sockets live in /tmp/.X11-unix, which every namespace shares: a server in another
# network namespace takes the same display number and replaces the socket file, so each set
# gets that folder (and the display number in it) to itself, without lock files.
mkdir -p /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
# The server compiles its keymap into /var/lib/xkb/server-<display>.xkm: private too, or two
# starting at once overwrite each other's ("Failed to compile keymap").
if [ -d /var/lib/xkb ]; then mount -t tmpfs tmpfs /var/lib/xkb; fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/bv-display.XXXXXX")
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
# The server picks a free display number itself and writes it once it accepts clients. It
# never resets: a test that looks at the windows now and then is often the only client, and
# each time it disconnected the server reset and refused the program's connection meanwhile
# ("cannot open display").
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -nolock -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$i" -ge 300 ]; then
    echo "own_display: the virtual display did not start" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done
DISPLAY=":$(cat "$dir/display")"
# A runtime folder of its own too: the accessibility bus, for one, names its socket there
# after the display number, which every set shares.
XDG_RUNTIME_DIR="$dir/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export DISPLAY XDG_RUNTIME_DIR
# On a virtual display without a GPU, WebKit's DMA-BUF renderer costs more CPU than its
# older path: the real-window group took 318 core-seconds on two cores with it off, 365 on.
WEBKIT_DISABLE_DMABUF_RENDERER=1
export WEBKIT_DISABLE_DMABUF_RENDERER
dbus-run-session -- "$@"
