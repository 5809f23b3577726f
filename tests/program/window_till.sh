#!/usr/bin/env bash
# The till in the program's own window (its web engine, not Chromium), keys
# sent to it as a cashier and a scanner send them: a quantity typed in a
# line is kept when a code is scanned right after it, and an amount typed
# after a scan in the payment dialog replaces the preset one, so the change
# given is the change due; a code whose Enter trails it is a scan there, not
# an amount. Read back from the sale stored.
set -euo pipefail
kestrova="$1"
shot_name=till
. "$(dirname "$0")/support/till_window.sh"

start_display "$work" with-wm
keys_as_made
: > "$work/trace"
# Xvfb stamps a key when it gets to it. With the engine's compositing on,
# each frame is drawn in software and sent whole to Xvfb, which then reads
# xdotool's next keys tens of ms late: a scan would come apart on the way in,
# which no scanner on a real screen's input thread sees.
WEBKIT_DISABLE_COMPOSITING_MODE=1 KV_DATA_DIR="$data" KV_PG_PORT="$port" KV_SHELL_TRACE="$work/trace" "$kestrova" >>"$work/out.log" 2>&1 &
pid=$!

# Bounded waits: these check that something happens, not how fast.
steps=$((600 * ${KV_TEST_TIME_SCALE:-1}))
count() { grep -c "^$1 " "$work/trace" 2>/dev/null || true; }
. "$(dirname "$0")/support/window.sh"
# A scanner's keys ~5 ms apart, ending in Enter.
scanned() { xdotool type --delay 8 --args 1 "$1" key Return; }
# A reader whose Enter trails its code (a suffix delay, or its next packet).
scanned_late() { xdotool type --delay 8 --args 1 "$1" sleep 0.06 key Return; }
settle() { sleep "$(awk -v s="${KV_TEST_TIME_SCALE:-1}" 'BEGIN { print 0.6 * s }')"; }

wait_for app_status 0 "the page never booted"
for _ in $(seq 1 "$steps"); do grep -q '^app_status ok {"phase":"ready"' "$work/trace" && break; sleep 0.1; done
window=""
for _ in $(seq 1 100); do window=$(xdotool search --onlyvisible --name '^Kestrova$' | head -n 1 || true); [ -n "$window" ] && break; sleep 0.1; done
[ -n "$window" ] || fail "no window titled Kestrova"
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"

# Sign in (the e-mail field has the focus), then the till through the side
# menu's "Venta rápida" (the window fills the 1440×900 screen; the link is
# the menu's second, 186 px down). The form is drawn once the page has asked
# for the session; keys sent before it would be lost.
wait_for auth_session 0 "the sign-in screen"
settle
typed "${owner[0]}"; key Tab; typed "${owner[1]}"; key Return
wait_for auth_login 0 "sign-in"
wait_for dashboard_stats 0 "the dashboard"
settle
xdotool mousemove 100 186 click 1
wait_for pos_bootstrap 0 "the till did not open"
settle

# Water, then 3 typed in its line's quantity (Tab from the search: its
# clear button, the three category chips, "Vaciar carrito", minus, the
# quantity), then rum scanned from there.
quotes=$(count "pos_quote ok")
scanned 7460003000123
wait_for pos_quote "$quotes" "water priced"
key Tab Tab Tab Tab Tab Tab Tab
typed 3
quotes=$(count "pos_quote ok")
scanned 7460003000147
wait_for pos_quote "$quotes" "rum priced"
settle

# The payment dialog, water scanned there, then the note handed over: 1000.
key F2
settle
quotes=$(count "pos_quote ok")
scanned 7460003000123
wait_for pos_quote "$quotes" "the water scanned in the payment dialog priced"
settle
quotes=$(count "pos_quote ok")
scanned_late 7460003000123
wait_for pos_quote "$quotes" "the water scanned with its Enter 60 ms late priced, not taken as the amount"
settle
typed 1000
key Return
wait_for pos_checkout 0 "the sale"

sale=$(sql "SELECT string_agg(name || ':' || (quantity * 1000)::bigint, ' ' ORDER BY name) FROM pos.sale_items")
[ "$sale" = "Agua Ventana:5000 Ron Ventana:1000" ] || fail "lines sold: $sale (water 3 typed + 2 scanned, rum 1)"
paid=$(sql "SELECT p.tendered || ' ' || s.total || ' ' || (p.tendered - s.total) FROM pos.payments p JOIN pos.sales s ON s.id = p.sale_id")
[ "$paid" = "1000.00 980.00 20.00" ] || fail "tendered, total, change: $paid"
echo "the till in the window kept the typed quantity and the typed amount ($sale; $paid)"
