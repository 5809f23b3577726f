#!/usr/bin/env bash
# The window closed during the first start, and the program started again at
# once: the first copy finishes its boot without a window and ends; the new
# start waits for it and then opens its own window, which boots to ready.
# The data folder's path is longer than a local socket's address holds, and
# a later launch still brings the open window forward; it leaves the open
# copy's backup parts alone.
set -euo pipefail
kestrova="$1"
work=$(mktemp -d)
chmod 711 "$work"  # as root the server runs as postgres, which must reach the data
. "$(dirname "$0")/support/display.sh"
fail() { echo "FAIL: $*"; for f in "$work"/out*.log; do [ -f "$f" ] && tail -n 5 "$f"; done; exit 1; }
for tool in openbox wmctrl xdotool; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done

data="$work/$(printf 'negocio-con-una-carpeta-de-nombre-largo-%.0s' 1 2 3)/datos"
[ ${#data} -gt 108 ] || fail "the data folder's path is too short to need the short socket address"
. "$(dirname "$0")/../support/port.sh"
kv_claim_port
port=$KV_CLAIMED_PORT
first="" second=""
cleanup() {
  for p in $first $second; do
    if kill -0 "$p" 2>/dev/null; then kill -CONT "$p"; kill -TERM "$p"; wait "$p" || true; fi
  done
  stop_display
  rm -rf "$work"
}
trap cleanup EXIT
start_display "$work" with-wm

launch() {  # name → the pid in $launched
  : > "$work/trace-$1"
  KV_DATA_DIR="$data" KV_PG_PORT="$port" KV_SHELL_TRACE="$work/trace-$1" "$kestrova" >>"$work/out-$1.log" 2>&1 &
  launched=$!
}

# Bounded waits: these check that something happens, not how fast.
steps=$((600 * ${KV_TEST_TIME_SCALE:-1}))
window_of() { xdotool search --all --onlyvisible --pid "$1" --name '^Kestrova$' 2>/dev/null | head -n 1 || true; }
ready_in() { grep -q '^app_status ok {"phase":"ready"' "$work/trace-$1" 2>/dev/null; }
server_running() { pgrep -f -- "-D $data/pgdata" >/dev/null; }

wait_exit() {  # pid what: the program must end by itself, with code 0
  for _ in $(seq 1 "$steps"); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$1" 2>/dev/null && fail "still running after $2"
  local code=0
  wait "$1" || code=$?
  [ "$code" = 0 ] || fail "exit code $code after $2"
}

# The first start creates the cluster, which takes a while: its window is
# closed as soon as it shows, long before the boot is over.
launch first
first=$launched
window=""
for _ in $(seq 1 "$steps"); do
  window=$(window_of "$first")
  [ -n "$window" ] && break
  kill -0 "$first" 2>/dev/null || fail "the first copy ended before its window showed"
  sleep 0.1
done
[ -n "$window" ] || fail "the first copy showed no window"
ready_in first && fail "the first boot was over before its window could be closed: nothing to reproduce"
wmctrl -i -c "$window"
for _ in $(seq 1 "$steps"); do [ -z "$(window_of "$first")" ] && break; sleep 0.1; done
[ -z "$(window_of "$first")" ] || fail "the first window did not close"
kill -0 "$first" 2>/dev/null || fail "the first copy ended before its boot did: nothing to reproduce"

# Started again while the first copy is still finishing its boot. On a busy
# machine the rest of that boot can take less than the new start needs to
# reach the instance lock, so the first copy is held still until the new one
# says it waits for it.
waits_line='se espera a que muestre su ventana o termine'
kill -STOP "$first"
launch second
second=$launched
for _ in $(seq 1 "$steps"); do
  grep -q "$waits_line" "$data/logs/app.log" 2>/dev/null && break
  kill -0 "$second" 2>/dev/null || fail "the second start ended while the first copy held the data"
  sleep 0.1
done
kill -CONT "$first"
wait_exit "$first" "closing the window during the boot"
first=""
kill -0 "$second" 2>/dev/null || fail "the second start ended without a window: $(tail -n 3 "$work/out-second.log")"
for _ in $(seq 1 "$steps"); do
  ready_in second && [ -n "$(window_of "$second")" ] && break
  kill -0 "$second" 2>/dev/null || fail "the second start ended while booting"
  sleep 0.1
done
ready_in second || fail "the second start's page never saw the boot ready"
[ -n "$(window_of "$second")" ] || fail "the second start showed no window"
server_running || fail "no PostgreSQL for the second start"
grep -q "$waits_line" "$data/logs/app.log" || fail "the second start did not wait"
[ "$(grep -c 'clúster creado' "$data/logs/app.log")" = 1 ] || fail "the cluster was created twice"

# A launch now hands over to the open window and ends at once, and leaves
# what the open copy writes in its backups folder where it is.
part="$data/backups/kestrova-20261214-080000.backup.part"
touch "$part"
KV_DATA_DIR="$data" KV_PG_PORT="$port" timeout 60 "$kestrova" >"$work/out-third.log" 2>&1 ||
  fail "third launch: exit $?"
kill -0 "$second" 2>/dev/null || fail "the open copy ended after a later launch"
grep -q 'se trajo su ventana al frente' "$data/logs/app.log" || fail "the third launch did not bring the window forward"
[ -e "$part" ] || fail "a later launch removed the open copy's backup part"
rm -f "$part"

wmctrl -i -c "$(window_of "$second")"
wait_exit "$second" "closing the second window"
second=""
server_running && fail "PostgreSQL still runs after the window closed"
[ -e "$data/kestrova.sock" ] && fail "instance socket left behind"
echo "window reopen checks passed"
