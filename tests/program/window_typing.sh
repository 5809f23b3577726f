#!/usr/bin/env bash
# A person's keys in the program's own window on a loaded machine: the
# window, its screen and a busy loop per core share two cores, so the window
# gets to keys late and bunched. The screen and xdotool run at the highest
# priority, so each key is stamped as it was made, as a keyboard's is. The
# first-run form and a customer's name, typed 120 ms a key, keep every
# character; a shelf label read into the name at the end, its Enter with
# it, saves nothing, and the person's own Enter then saves the name. Read
# back from what was stored.
set -euo pipefail
kestrova="$1"
# Two cores for everything here, the busy loops included.
if [ -z "${KV_TYPING_PINNED:-}" ]; then
  cores=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
  exec env KV_TYPING_PINNED="$cores" taskset -c "$cores" bash "$0" "$@"
fi
work=$(mktemp -d)
chmod 711 "$work"  # as root the server runs as postgres, which must reach the data
. "$(dirname "$0")/support/display.sh"
busy=()
end_all() {
  for b in "${busy[@]}"; do kill "$b" 2>/dev/null || true; done
  end_window
}
fail() {
  echo "FAIL: $*"
  [ -f "$work/trace" ] && tail -n 8 "$work/trace"
  [ -n "${KV_SCREENSHOT_DIR:-}" ] && [ -n "${DISPLAY:-}" ] && import -window root "$KV_SCREENSHOT_DIR/window-typing-failed.png" 2>/dev/null
  exit 1
}
for tool in openbox xdotool xset import cmp psql python3 taskset; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh)"
done

data="$work/datos"
. "$(dirname "$0")/../support/port.sh"
kv_claim_port
port=$KV_CLAIMED_PORT
pid=""
trap end_all EXIT

start_display "$work" with-wm
keys_as_made
# The screen's own key repeat off: a key whose release the loaded server
# reads late would come twice, a Tab skipping a field.
xset r off
xset q | grep -q 'auto repeat: *off' || fail "the screen's key repeat stayed on"
: > "$work/trace"
# With the engine's compositing on, each frame is drawn in software and sent
# whole to Xvfb, which is then busy and stamps xdotool's next keys tens of
# ms late, however high its priority: a label would come apart on the way
# in, as no reader's keys do (the kernel stamps them as they are made).
WEBKIT_DISABLE_COMPOSITING_MODE=1 KV_DATA_DIR="$data" KV_PG_PORT="$port" KV_SHELL_TRACE="$work/trace" "$kestrova" >>"$work/out.log" 2>&1 &
pid=$!

# Bounded waits: these check that something happens, not how fast.
steps=$((900 * ${KV_TEST_TIME_SCALE:-1}))
. "$(dirname "$0")/support/window.sh"
# The screen, grabbed whole as bare pixels; how many bytes of two grabs
# differ (counted up to 6001: past that only "many" matters).
grab() { import -window root -depth 8 "rgb:$work/$1.rgb"; }
differ() { cmp -l "$work/$1.rgb" "$work/$2.rgb" | head -n 6001 | wc -l; }
# Keys sent before a screen is drawn are lost. Drawn is: changed from the
# grab `from` (if one is named) by far more than a caret, then two grabs
# in a row alike but for a caret (it blinks in the focused field).
drawn() {
  local what="$1" from="${2:-}" deadline=$((SECONDS + 120 * ${KV_TEST_TIME_SCALE:-1}))
  grab last
  if [ -n "$from" ]; then
    until [ "$(differ "$from" last)" -gt 6000 ]; do
      [ "$SECONDS" -lt "$deadline" ] || fail "$what: the screen did not change"
      grab last
    done
  fi
  while :; do
    grab now
    [ "$(differ last now)" -le 1200 ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || fail "$what: the screen never held still"
    mv "$work/now.rgb" "$work/last.rgb"
  done
}

for _ in $(seq 1 "$steps"); do grep -q '^app_status ok {"phase":"ready"' "$work/trace" 2>/dev/null && break; sleep 0.1; done
grep -q '^app_status ok {"phase":"ready"' "$work/trace" || fail "the page never booted"
window=""
for _ in $(seq 1 100); do window=$(xdotool search --onlyvisible --name '^Kestrova$' | head -n 1 || true); [ -n "$window" ] && break; sleep 0.1; done
[ -n "$window" ] || fail "no window titled Kestrova"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
drawn "the first-run form"

# From here the cores are busy.
for _ in 1 2; do sh -c 'while :; do :; done' & busy+=($!); done

# The first-run form, its name field focused: every field typed, Tab between.
typed "Colmado Ventana Norte"; key Tab Tab
typed "8095551234"; key Tab Tab
typed "Duena Ventana Perez"; key Tab
typed "duena@ventana.do"; key Tab
typed "clave-segura-1"; key Tab
typed "clave-segura-1"; key Return
wait_for app_setup_business 0 "the business was not made"
stored=$(sql "SELECT o.name || '|' || coalesce(o.phone, '') || '|' || u.name || '|' || u.email FROM core.organizations o, core.users u")
[ "$stored" = "Colmado Ventana Norte|8095551234|Duena Ventana Perez|duena@ventana.do" ] || fail "the first-run form stored: $stored"
wait_for dashboard_stats 0 "the dashboard"
drawn "the dashboard"

# A customer, from the side menu's "Clientes" (the window fills the
# 1440×900 screen; the link is 476 px down) and, from its search field,
# Tab past the balance switch, the search button and the receivables to "Nuevo".
xdotool mousemove 100 476 click 1
wait_for customers_list 0 "the customers' list"
drawn "the customers' list"
cp "$work/now.rgb" "$work/list.rgb"
key Tab Tab Tab Tab Return
drawn "the new customer's form" list
typed "Pedro Antonio Manon Batista"
# A shelf label read at the end of the name, a reader's keys 8 ms apart.
xdotool type --delay 8 -- "A12345"; xdotool key Return
# The person looks up, and presses Enter. Had the label's Enter saved, the
# name would hold the label, and this Enter would find the customer's card.
sleep 1
key Return
wait_for customer_save 0 "the customer was not saved"
name=$(sql "SELECT string_agg(name, '|') FROM pos.customers")
[ "$name" = "Pedro Antonio Manon Batista" ] || fail "the customers stored: $name (the label read at the end saves nothing)"
[ "$(grep -c '^customer_save' "$work/trace" || true)" = 1 ] || fail "saves sent: $(grep -c '^customer_save' "$work/trace")"
echo "typed under load in the window, kept whole: $stored; $name ($(cut -d' ' -f1-3 /proc/loadavg))"
