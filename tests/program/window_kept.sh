#!/usr/bin/env bash
# A sale charged at the till of the program's own window whose commit was
# made and its answer lost for real (the cluster waits for a standby that
# does not exist and the waiting backend is ended), then the window closed
# and the program started again: the key of the sale was kept by the
# window's storage in the data folder, so the till, drawn after the next
# sign-in, asks about it and hears that the sale was recorded. One sale.
set -euo pipefail
kestrova="$1"
shot_name=kept
. "$(dirname "$0")/support/till_window.sh"

start_display "$work" with-wm
keys_as_made
steps=$((600 * ${KV_TEST_TIME_SCALE:-1}))
. "$(dirname "$0")/support/window.sh"
settle() { sleep "$(awk -v s="${KV_TEST_TIME_SCALE:-1}" 'BEGIN { print 0.6 * s }')"; }
window_of() { xdotool search --all --onlyvisible --pid "$1" --name '^Kestrova$' 2>/dev/null | head -n 1 || true; }

# The program started, signed in, on the till (as the till's window test goes there).
launch() {  # which
  : > "$work/trace"
  # Compositing off, as in the till's window test: a busy screen would read the keys late.
  WEBKIT_DISABLE_COMPOSITING_MODE=1 KV_DATA_DIR="$data" KV_PG_PORT="$port" KV_SHELL_TRACE="$work/trace" "$kestrova" >>"$work/out.log" 2>&1 &
  pid=$!
  wait_for app_status 0 "the page never booted"
  for _ in $(seq 1 "$steps"); do grep -q '^app_status ok {"phase":"ready"' "$work/trace" && break; sleep 0.1; done
  window=""
  for _ in $(seq 1 100); do window=$(window_of "$pid"); [ -n "$window" ] && break; sleep 0.1; done
  [ -n "$window" ] || fail "no window titled Kestrova"
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  wait_for auth_session 0 "the sign-in screen"
  settle
  key ctrl+a; typed "${owner[0]}"; key Tab ctrl+a; typed "${owner[1]}"; key Return
  wait_for auth_login 0 "sign-in ($1)"
  wait_for dashboard_stats 0 "the dashboard"
  settle
  xdotool mousemove 100 186 click 1
  wait_for pos_bootstrap 0 "the till did not open"
  settle
}

launch first
xdotool type --delay 8 --args 1 7460003000123 key Return
wait_for pos_quote 0 "water priced"
settle
key F2
settle
# Commits wait for a standby that never comes; the one waiting is ended.
server() {  # each statement on its own, outside a transaction
  PGPASSWORD="$(db admin_password)" psql -X -q -t -A -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U "$(db admin_user)" \
    -d "$(db database)" -c "$1" -c "SELECT pg_reload_conf()" >/dev/null
}
server "ALTER SYSTEM SET synchronous_standby_names = 'kv_nadie'"
for _ in $(seq 1 "$steps"); do [ "$(sql "SHOW synchronous_standby_names")" = kv_nadie ] && break; sleep 0.1; done
key Return
ended=0
for _ in $(seq 1 "$steps"); do
  ended=$(sql "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE wait_event = 'SyncRep'")
  [ "$ended" != 0 ] && break
  sleep 0.1
done
server "ALTER SYSTEM RESET synchronous_standby_names"
[ "$ended" != 0 ] || fail "no checkout waited for its commit"
for _ in $(seq 1 "$steps"); do grep -q '^pos_checkout error .*no se registrará dos veces' "$work/trace" && break; sleep 0.1; done
grep -q '^pos_checkout error .*no se registrará dos veces' "$work/trace" || fail "the till never heard the answer was lost"
number=$(sql "SELECT lpad(max(number)::text, 5, '0') FROM pos.sales")
[ "$(sql "SELECT count(*) FROM pos.sales")" = 1 ] || fail "the sale was not recorded before its answer was lost"

# The keys the window's storage holds in the data folder (its databases'
# item tables), one a line.
stored_keys() {
  python3 - "$data/webview" <<'PY'
import os, sqlite3, sys
for root, _, files in os.walk(sys.argv[1]):
    for name in files:
        path = os.path.join(root, name)
        try:
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                for (key,) in db.execute("SELECT key FROM ItemTable"):
                    print(key)
        except sqlite3.Error:
            pass
PY
}
close_window() {
  wmctrl -i -c "$window"
  for _ in $(seq 1 "$steps"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && fail "the program did not end when its window closed"
  wait "$pid" || fail "the program ended with an error"
  pid=""
}

# The window closed: the program ends with the sale's key in its storage.
close_window
stored_keys | grep -q '^kv-shop:[0-9]*:keys:~pos_checkout$' || fail "the sale's key is not in the window's storage: $(stored_keys | tr '\n' ' ')"
grep -q '^attempt_status ' "$work/trace" && fail "the till asked about the sale before the restart"
# Started again and signed in: the till, drawn with no cart, asks about the
# sale before the next is started, learns it was recorded, and the key ends.
launch again
wait_for attempt_status 0 "the till drawn after a restart did not ask about the sale in doubt"
settle
[ "$(sql "SELECT count(*) FROM pos.sales")" = 1 ] || fail "the sale was recorded twice"
close_window
stored_keys | grep -q 'pos_checkout' && fail "the sale's key was kept once the till learned it was recorded"
echo "the till's key outlived the window: sale #$number asked about after a restart, recorded once"
