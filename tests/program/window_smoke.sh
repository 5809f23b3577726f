#!/usr/bin/env bash
# The real window under a virtual screen with a window manager: the page boots
# through the bridge, the window is drawn maximised, a second launch only
# brings the first forward, and closing the window (or SIGTERM) stops the
# PostgreSQL server the program started.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root the server runs as postgres, which must reach the data
. "$(dirname "$0")/support/display.sh"
fail() { echo "FAIL: $*"; [ -f "$work/trace" ] && tail -n 5 "$work/trace"; exit 1; }
for tool in openbox wmctrl xdotool xprop import identify; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done

data="$work/datos"
. "$(dirname "$0")/../support/port.sh"
kv_claim_port
port=$KV_CLAIMED_PORT
pid=""
trap end_window EXIT
start_display "$work" with-wm

launch() {
  env "$@" KV_DATA_DIR="$data" KV_PG_PORT="$port" KV_SHELL_TRACE="$work/trace" "$kestrova" >>"$work/out.log" 2>&1 &
  pid=$!
}

# Without a GPU the engine paints on the CPU, unless the environment says
# otherwise: what the page's process was started with.
descendants() { local kid; for kid in $(pgrep -P "$1" || true); do echo "$kid"; descendants "$kid"; done; }
painting_of_page() {
  local child
  for _ in $(seq 1 100); do
    for child in $(descendants "$pid"); do
      [ "$(cat "/proc/$child/comm" 2>/dev/null)" = WebKitWebProces ] || continue
      tr '\0' '\n' < "/proc/$child/environ" | grep '^WEBKIT_SKIA_ENABLE_CPU_RENDERING=' || echo unset
      return
    done
    sleep 0.1
  done
  fail "no page process under the program"
}
has_gpu() { compgen -G '/dev/dri/renderD*' >/dev/null; }

# Bounded waits: these check that something happens, not how fast.
wait_ready() {
  for _ in $(seq 1 1800); do
    grep -q '^app_status ok {"phase":"ready"' "$work/trace" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "the program ended while booting: $(tail -n 3 "$work/out.log")"
    sleep 0.1
  done
  fail "the page never saw the boot ready"
}

wait_exit() {  # the program must end by itself, with code 0
  for _ in $(seq 1 900); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "still running after $1"
  local code=0
  wait "$pid" || code=$?
  pid=""
  [ "$code" = 0 ] || fail "exit code $code after $1"
}

server_running() { pgrep -f -- "-D $data/pgdata" >/dev/null; }

main_window() { xdotool search --onlyvisible --name '^Kestrova$' | head -n 1; }

# First start: the page polls app_status through the bridge until ready.
: > "$work/trace"
launch
wait_ready
server_running || fail "no PostgreSQL for $data"
grep -q '^app_status error' "$work/trace" && fail "app_status failed through the bridge"

window=""
for _ in $(seq 1 100); do window=$(main_window); [ -n "$window" ] && break; sleep 0.1; done
[ -n "$window" ] || fail "no window titled Kestrova"
xprop -id "$window" WM_CLASS | grep -q '"com.kestrova.desktop"' || fail "WM_CLASS: $(xprop -id "$window" WM_CLASS)"
xprop -id "$window" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_HORZ || fail "not maximised"
[ "$(wmctrl -l | grep -c ' Kestrova$')" = 1 ] || fail "expected one window: $(wmctrl -l)"
if ! has_gpu; then
  painting=$(painting_of_page)
  [ "$painting" = WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 ] || fail "no GPU, yet the page paints with: $painting"
fi

# Something was drawn: a blank or failed page has a handful of colours
# (checked until the page is painted, within a deadline).
colours=0
deadline=$((SECONDS + 30 * ${KV_TEST_TIME_SCALE:-1}))
while [ "$SECONDS" -lt "$deadline" ]; do
  import -window root "$work/screen.png"
  colours=$(identify -format '%k' "$work/screen.png")
  [ "$colours" -gt 64 ] && break
  sleep 0.2
done
[ "$colours" -gt 64 ] || fail "screenshot has only $colours colours"

# Restored it is 1280 × 820 inside; it cannot be made smaller than 1024 × 680.
inner_size() { xwininfo -id "$window" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}'; }
wmctrl -i -r "$window" -b remove,maximized_vert,maximized_horz
for _ in $(seq 1 50); do [ "$(inner_size)" = 1280x820 ] && break; sleep 0.1; done
[ "$(inner_size)" = 1280x820 ] || fail "restored size $(inner_size)"
xdotool windowsize "$window" 600 400
for _ in $(seq 1 50); do [ "$(inner_size)" != 1280x820 ] && break; sleep 0.1; done
[ "$(inner_size)" = 1024x680 ] || fail "shrunk to $(inner_size)"

# A second launch hands over to the first, which comes back from minimised.
xdotool windowminimize "$window"
for _ in $(seq 1 50); do xprop -id "$window" _NET_WM_STATE | grep -q HIDDEN && break; sleep 0.1; done
KV_DATA_DIR="$data" KV_PG_PORT="$port" timeout 60 "$kestrova" >"$work/second.log" 2>&1 ||
  fail "second launch: exit $?: $(tail -n 40 "$work/second.log")"
kill -0 "$pid" 2>/dev/null || fail "the first program ended after the second launch"
for _ in $(seq 1 50); do xprop -id "$window" _NET_WM_STATE | grep -q HIDDEN || break; sleep 0.1; done
xprop -id "$window" _NET_WM_STATE | grep -q HIDDEN && fail "the window was not brought forward"
[ "$(grep -c 'clúster creado' "$data/logs/app.log")" = 1 ] || fail "a second boot ran"

# Closing the window ends the program and stops its server.
wmctrl -i -c "$window"
wait_exit "closing the window"
server_running && fail "PostgreSQL still runs after the window closed"
[ -e "$data/kestrova.sock" ] && fail "instance socket left behind"

# Again with the existing data, ended by SIGTERM this time; the painting
# chosen in the environment is kept.
: > "$work/trace"
launch WEBKIT_SKIA_ENABLE_CPU_RENDERING=0
wait_ready
painting=$(painting_of_page)
[ "$painting" = WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 ] || fail "the environment's painting was not kept: $painting"
server_running || fail "no PostgreSQL on the second start"
kill -TERM "$pid"
wait_exit "SIGTERM"
server_running && fail "PostgreSQL still runs after SIGTERM"
echo "window smoke checks passed ($colours colours)"
